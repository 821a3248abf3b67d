// tarvo-sendmail: a sendmail-compatible command for PHP's mail(). Reads one message on
// standard input and submits it over SMTP to the receiver on 127.0.0.1.
//
//   tarvo-sendmail [-S port] [-t] [-i] [-f sender] [recipient ...]
//
// -S port   the receiver's port (default 25)
// -t        take recipients from the message's To, Cc and Bcc fields as well
// -i, -oi   a line holding a single "." does not end the message
// -f, -r    envelope sender
// Other options common to sendmail (-F name, -o..., -B, -N, -R, -V, -X, -v, -U, -bm) are
// accepted and ignored. Exits 0 only when the receiver answered the message with 250;
// EX_TEMPFAIL (75) for a temporary failure, EX_UNAVAILABLE (69) when it was refused.
#include <sysexits.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "mail/MailErrors.h"
#include "mail/MailMessage.h"
#include "mail/SendmailPath.h"
#include "mail/SmtpClient.h"

namespace {

using namespace tarvo::mail;

constexpr std::size_t kMaxMessage = 32u << 20;  // the receiver's SIZE limit

struct TOptions {
  int Port = 25;
  bool FromHeaders = false;
  bool IgnoreDots = false;
  std::string Sender;
  std::vector<std::string> Recipients;
};

int Usage(const std::string& why) {
  std::cerr << "tarvo-sendmail: " << why << "\n";
  return EX_USAGE;
}

// Parses sendmail's options. Returns 0 or an exit code.
int ParseArgs(int argc, char** argv, TOptions& o) {
  int i = 1;
  // Option value either glued to the letter ("-fme@x") or in the next argument.
  auto value = [&](const char* arg, std::string& out) -> bool {
    if (arg[2] != '\0') {
      out = arg + 2;
      return true;
    }
    if (i + 1 >= argc) return false;
    out = argv[++i];
    return true;
  };
  for (; i < argc; ++i) {
    const char* a = argv[i];
    if (std::strcmp(a, "--") == 0) {
      ++i;
      break;
    }
    if (a[0] != '-' || a[1] == '\0') break;
    std::string v;
    switch (a[1]) {
      case 't':
        o.FromHeaders = true;
        break;
      case 'i':
        o.IgnoreDots = true;
        break;
      case 'o':
        if (std::strcmp(a, "-oi") == 0) o.IgnoreDots = true;
        break;
      case 'f':
      case 'r':
        if (!value(a, o.Sender)) return Usage("option -f needs a sender");
        break;
      case 'S':
        if (!value(a, v)) return Usage("option -S needs a port");
        try {
          o.Port = std::stoi(v);
        } catch (const std::exception&) {
          o.Port = 0;
        }
        if (o.Port <= 0 || o.Port > 65535) return Usage("invalid port: " + v);
        break;
      case 'F':
      case 'B':
      case 'N':
      case 'R':
      case 'V':
      case 'X':
      case 'h':
        if (!value(a, v)) return Usage(std::string("option ") + a + " needs a value");
        break;
      case 'b':
        if (std::strcmp(a, "-bm") != 0) return Usage(std::string("unsupported mode ") + a);
        break;
      case 'v':
      case 'U':
      case 'G':
      case 'n':
      case 'm':
        break;
      default:
        return Usage(std::string("unknown option ") + a);
    }
  }
  for (; i < argc; ++i) o.Recipients.emplace_back(argv[i]);
  return 0;
}

// Reads the message, at most kMaxMessage bytes; without -i a line of a single "." ends
// it, as in sendmail.
bool ReadMessage(const TOptions& o, std::string& message) {
  char chunk[65536];
  while (std::cin.read(chunk, sizeof chunk) || std::cin.gcount() > 0) {
    message.append(chunk, static_cast<std::size_t>(std::cin.gcount()));
    if (message.size() > kMaxMessage) return false;
  }
  if (o.IgnoreDots) return true;
  for (std::size_t begin = 0; begin < message.size();) {
    std::size_t end = message.find('\n', begin);
    if (end == std::string::npos) end = message.size();
    const std::string_view line(message.data() + begin, end - begin);
    if (line == "." || line == ".\r") {
      message.resize(begin);
      break;
    }
    begin = end + 1;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  TOptions options;
  if (const int rc = ParseArgs(argc, argv, options)) return rc;
  std::string message;
  if (!ReadMessage(options, message)) {
    std::cerr << "tarvo-sendmail: message too large\n";
    return EX_DATAERR;
  }
  std::vector<std::string> recipients = options.Recipients;
  if (options.FromHeaders) {
    try {
      TIdMessage parsed(message);
      for (const auto* list : {&parsed.To(), &parsed.Cc(), &parsed.Bcc()})
        recipients.insert(recipients.end(), list->begin(), list->end());
    } catch (const std::exception& e) {
      std::cerr << "tarvo-sendmail: " << e.what() << "\n";
      return EX_DATAERR;
    }
  }
  if (recipients.empty()) {
    std::cerr << "tarvo-sendmail: no recipients\n";
    return EX_USAGE;
  }
  TSmtpClientOptions timeouts;
  timeouts.Connect = std::chrono::seconds(10);
  timeouts.FinalReply = SendmailFinalReplyWait();
  TIdSMTP client(nullptr, timeouts);
  client.Host = "127.0.0.1";
  client.Port = options.Port;
  client.HeloName = "localhost";
  try {
    client.Connect();
    client.Send(options.Sender, recipients, message);
  } catch (const EIdSMTPReplyError& e) {
    std::cerr << "tarvo-sendmail: " << e.what() << "\n";
    return e.Temporary() ? EX_TEMPFAIL : EX_UNAVAILABLE;
  } catch (const std::exception& e) {
    std::cerr << "tarvo-sendmail: " << e.what() << "\n";
    return EX_TEMPFAIL;
  }
  try {
    client.Disconnect();
  } catch (const std::exception&) {
    // The message was accepted.
  }
  return EX_OK;
}
