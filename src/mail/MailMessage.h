// The relay's message object, on GMime 3: the received data split into header fields
// and body, the address lists of "To", "Cc", "Bcc" and "From", and the message written
// out again for sending, with the body exactly as received.
//
// Only the header is copied and parsed; the body stays where it is in the received data, so
// a large message is held once, not once per step.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::mail {

class TIdMessage {
 public:
  // Parses data (header fields up to the first empty line, then the body). The body is not
  // copied: `data` must outlive the message. Throws std::runtime_error when GMime cannot make
  // a message of it.
  explicit TIdMessage(const std::string& data);
  ~TIdMessage();  // out of line: TImpl is complete only there
  TIdMessage(const TIdMessage&) = delete;
  TIdMessage& operator=(const TIdMessage&) = delete;

  // Mailbox addresses of each field in order; members of groups are listed in place.
  const std::vector<std::string>& To() const { return to_; }
  const std::vector<std::string>& Cc() const { return cc_; }
  const std::vector<std::string>& Bcc() const { return bcc_; }
  // The first address of "From"; "" when there is none.
  const std::string& From() const { return from_; }

  // The header as sent: the header fields in their order without "Bcc", "X-Mailer" set to
  // mailAgent, and the empty line. Lines end in CR LF.
  std::string WriteHeader(const std::string& mailAgent) const;
  // The body as received, after the header's empty line; a view into the received data.
  std::string_view Body() const { return body_; }
  // WriteHeader followed by the body: the whole message as sent.
  std::string Write(const std::string& mailAgent) const;

 private:
  struct TImpl;
  std::unique_ptr<TImpl> impl_;  // holds the GMimeMessage reference
  std::vector<std::string> to_, cc_, bcc_;
  std::string from_;
  std::string_view body_;
};

// The text after the last "@" of an address; "" when it has none.
std::string DomainOf(const std::string& address);

}  // namespace tarvo::mail
