// Makes the installation's local authority and server certificate in a directory, as the
// program does at its first TLS start, so that a fresh build is ready for HTTPS at once.
// The keys are encrypted with the key password setting's default.
//   tarvo_make_certificate <directory>
#include <exception>
#include <iostream>

#include "config/Settings.h"
#include "web/DefaultCertificate.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: " << argv[0] << " <directory>\n";
    return 2;
  }
  try {
    tarvo::web::EnsureDefaultCertificate(argv[1], tarvo::config::kDefaultKeyPassword);
  } catch (const std::exception& error) {
    std::cerr << error.what() << '\n';
    return 1;
  }
  return 0;
}
