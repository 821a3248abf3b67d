#include "mail/MailMessage.h"

#include <gmime/gmime.h>

#include <mutex>
#include <stdexcept>

#include "mail/Owned.h"

namespace tarvo::mail {

namespace {

void InitGMime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

void AppendAddresses(InternetAddressList* list, std::vector<std::string>& out) {
  const int n = list ? internet_address_list_length(list) : 0;
  for (int i = 0; i < n; ++i) {
    InternetAddress* address = internet_address_list_get_address(list, i);
    if (INTERNET_ADDRESS_IS_MAILBOX(address)) {
      const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address));
      if (addr && *addr) out.emplace_back(addr);
    } else if (INTERNET_ADDRESS_IS_GROUP(address)) {
      AppendAddresses(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address)), out);
    }
  }
}

// Where the header ends: just after its first empty line (CR LF or a bare LF alone on a
// line), or the end of the data when it has none. A line of spaces continues the field before
// it, as GMime reads it.
std::size_t HeaderEnd(std::string_view data) {
  std::size_t line = 0;
  while (line < data.size()) {
    if (data[line] == '\n') return line + 1;
    if (data.compare(line, 2, "\r\n") == 0) return line + 2;
    const auto eol = data.find('\n', line);
    if (eol == std::string_view::npos) break;
    line = eol + 1;
  }
  return data.size();
}

}  // namespace

struct TIdMessage::TImpl {
  TGObject<GMimeMessage> message;
};

TIdMessage::TIdMessage(const std::string& data) : impl_(std::make_unique<TImpl>()) {
  InitGMime();
  // GMime gets the header alone (the stream copies those bytes; the parser holds its own
  // reference to the stream); the body is left in place.
  const std::size_t headerEnd = HeaderEnd(data);
  // GMime ends a field's value at a NUL byte and drops the line end behind it, which would
  // join fields together and the header to the body; a header may hold no NUL (RFC 5322).
  if (std::string_view(data.data(), headerEnd).find('\0') != std::string_view::npos)
    throw std::runtime_error("the header holds a NUL byte");
  const TGObject<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(data.data(), headerEnd));
  const TGObject<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  impl_->message.reset(g_mime_parser_construct_message(parser.get(), nullptr));
  if (!impl_->message) throw std::runtime_error("message cannot be parsed");
  // Where GMime ended the header before the empty line, what follows that line is body, as
  // it would have been had GMime read the whole message.
  std::size_t bodyStart = headerEnd;
  const gint64 parsedEnd = g_mime_parser_get_headers_end(parser.get());
  if (parsedEnd >= 0 && static_cast<std::size_t>(parsedEnd) < headerEnd) {
    const auto eol = data.find('\n', static_cast<std::size_t>(parsedEnd));
    if (eol < headerEnd) bodyStart = eol + 1;
  }
  body_ = std::string_view(data).substr(bodyStart);
  GMimeMessage* m = impl_->message.get();
  AppendAddresses(g_mime_message_get_addresses(m, GMIME_ADDRESS_TYPE_TO), to_);
  AppendAddresses(g_mime_message_get_addresses(m, GMIME_ADDRESS_TYPE_CC), cc_);
  AppendAddresses(g_mime_message_get_addresses(m, GMIME_ADDRESS_TYPE_BCC), bcc_);
  std::vector<std::string> from;
  AppendAddresses(g_mime_message_get_addresses(m, GMIME_ADDRESS_TYPE_FROM), from);
  if (!from.empty()) from_ = from.front();
}

TIdMessage::~TIdMessage() = default;

std::string TIdMessage::WriteHeader(const std::string& mailAgent) const {
  GMimeObject* object = GMIME_OBJECT(impl_->message.get());
  // Blind copies stay blind: the field goes, its recipients were taken above.
  while (g_mime_object_remove_header(object, "Bcc")) {
  }
  g_mime_object_set_header(object, "X-Mailer", mailAgent.c_str(), nullptr);
  const std::unique_ptr<GMimeFormatOptions, TReleaseWith<g_mime_format_options_free>> options(
      g_mime_format_options_new());
  g_mime_format_options_set_newline_format(options.get(), GMIME_NEWLINE_FORMAT_DOS);
  // Every top-level field, those of the content (Content-Type, ...) included, in order.
  const TGMemory<char> text(g_mime_object_get_headers(object, options.get()));
  std::string header = text ? std::string(text.get()) : std::string();
  // Every field ends its line, so the empty line below parts header and body.
  if (!header.empty() && !header.ends_with("\r\n"))
    throw std::runtime_error("the header cannot be written");
  return header + "\r\n";
}

std::string TIdMessage::Write(const std::string& mailAgent) const {
  std::string text = WriteHeader(mailAgent);
  text.append(body_);
  return text;
}

std::string DomainOf(const std::string& address) {
  const auto at = address.rfind('@');
  return at == std::string::npos ? std::string() : address.substr(at + 1);
}

}  // namespace tarvo::mail
