// Real peers for the mail tests, started on loopback by the tests themselves: the
// aiosmtpd sink, dnsmasq, the dnslib referral server, swaks; and the addresses they use.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "TempDir.h"

namespace tarvo::mail::test {

// A child process; SIGTERM (then SIGKILL) and reaped when destroyed.
class TChild {
 public:
  // Starts argv[0] with argv; standard output and error go to one pipe.
  explicit TChild(const std::vector<std::string>& argv);
  ~TChild();
  TChild(const TChild&) = delete;
  TChild& operator=(const TChild&) = delete;
  // Reads output until a line containing text arrives; false after timeout or on exit.
  bool WaitFor(const std::string& text, std::chrono::milliseconds timeout);
  const std::string& Output() const { return output_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string output_;
};

// Runs a command to its end (at most timeout), feeding input on standard input.
// Returns the exit status (or -1 when killed) and fills output with stdout and stderr.
int Run(const std::vector<std::string>& argv, const std::string& input, std::string& output,
        std::chrono::milliseconds timeout = std::chrono::seconds(60));

// An address 127.A.B.host, where A.B are chosen per process, so that test processes
// running side by side never share an address.
std::string Loopback(int host);
// A port free on every address of this process's block (bound and released on host 1).
int FreePort(bool udp = false);

// A fresh empty folder, removed with the object (shared by every test folder).
using tarvo::test::TTempDir;

// One message or EHLO recorded by the sink.
struct TSinkRecord {
  std::string MailFrom;
  std::vector<std::string> Recipients;
  std::string Data;
  std::string Login;  // empty when the client did not log in
  bool Tls = false;   // the message came over TLS
};

// The aiosmtpd sink on address:port.
class TSmtpSink {
 public:
  TSmtpSink(const std::string& address, int port, const std::vector<std::string>& options = {});
  std::vector<TSinkRecord> Messages() const;
  int Greetings() const;  // EHLO/HELO commands seen: whether anyone connected at all
  int Logins() const;     // login attempts seen (with --auth): whether a password came at all

 private:
  int Count(const std::string& prefix) const;  // entries recorded under this prefix
  TTempDir dir_;
  TChild child_;
};

// dnsmasq on address:port answering from its options (e.g. "--mx-host=a.test,host,10").
class TDnsmasq {
 public:
  TDnsmasq(const std::string& address, int port, const std::vector<std::string>& options);

 private:
  TChild child_;
};

// The dnslib server that answers everything with a referral to nsHost.
class TDnsReferral {
 public:
  TDnsReferral(const std::string& address, int port, const std::string& nsHost);

 private:
  TChild child_;
};

}  // namespace tarvo::mail::test
