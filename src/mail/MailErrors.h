// Errors of the mail path. The relay tells a refusal by the far side (the message was
// looked at and turned down) apart from every other failure (name resolution, refused or
// broken connections, time-outs), because only a refusal lets it try the next route.
#pragma once

#include <stdexcept>
#include <string>

namespace tarvo::mail {

// A network failure: resolution, connect, read, write, or the peer closing early.
class ENetError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A wait ran out (connecting, a reply, a DNS answer) or the owner cancelled it.
class ETimeout : public ENetError {
 public:
  using ENetError::ENetError;
};

// A server's certificate did not verify during STARTTLS (the authority is not trusted, the
// name does not match, ...).
class ECertificateError : public ENetError {
 public:
  using ENetError::ENetError;
};

// The password would cross the network unencrypted: the server offers no STARTTLS.
class EPlainLoginRefused : public ENetError {
 public:
  using ENetError::ENetError;
};

// The far SMTP server answered with an unexpected reply code.
class EIdSMTPReplyError : public std::runtime_error {
 public:
  EIdSMTPReplyError(int code, const std::string& text)
      : std::runtime_error(std::to_string(code) + " " + text), code_(code) {}
  int Code() const { return code_; }
  // 4xx: the far side asks to try again later (RFC 5321 section 4.2.1).
  bool Temporary() const { return code_ >= 400 && code_ < 500; }

 private:
  int code_;
};

// A DNS reply that cannot be used (too short, wrong identifier, error response code).
class EIdDnsResolverError : public std::runtime_error {
 public:
  EIdDnsResolverError(const std::string& what, int rcode = 0)
      : std::runtime_error(what), rcode_(rcode) {}
  int ResponseCode() const { return rcode_; }

 private:
  int rcode_;
};

}  // namespace tarvo::mail
