// Makes the installation's local authority and server certificate in a directory, as the
// program does at its first TLS start, so that a fresh build is ready for HTTPS at once.
//   tarvo_make_certificate <directory> <key password>
#include <exception>
#include <iostream>

#include "web/DefaultCertificate.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: " << argv[0] << " <directory> <key password>\n";
    return 2;
  }
  try {
    tarvo::web::EnsureDefaultCertificate(argv[1], argv[2]);
  } catch (const std::exception& error) {
    std::cerr << error.what() << '\n';
    return 1;
  }
  return 0;
}
