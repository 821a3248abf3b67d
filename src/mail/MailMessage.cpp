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

}  // namespace

struct TIdMessage::TImpl {
  TGObject<GMimeMessage> message;
};

TIdMessage::TIdMessage(const std::string& data) : impl_(std::make_unique<TImpl>()) {
  InitGMime();
  // The stream copies the bytes; the parser holds its own reference to the stream.
  const TGObject<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(data.data(), data.size()));
  const TGObject<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  impl_->message.reset(g_mime_parser_construct_message(parser.get(), nullptr));
  if (!impl_->message) throw std::runtime_error("message cannot be parsed");
  GMimeMessage* m = impl_->message.get();
  AppendAddresses(g_mime_message_get_addresses(m, GMIME_ADDRESS_TYPE_TO), to_);
  AppendAddresses(g_mime_message_get_addresses(m, GMIME_ADDRESS_TYPE_CC), cc_);
  AppendAddresses(g_mime_message_get_addresses(m, GMIME_ADDRESS_TYPE_BCC), bcc_);
  std::vector<std::string> from;
  AppendAddresses(g_mime_message_get_addresses(m, GMIME_ADDRESS_TYPE_FROM), from);
  if (!from.empty()) from_ = from.front();
}

TIdMessage::~TIdMessage() = default;

std::string TIdMessage::Write(const std::string& mailAgent) const {
  GMimeObject* object = GMIME_OBJECT(impl_->message.get());
  // Blind copies stay blind: the field goes, its recipients were taken above.
  while (g_mime_object_remove_header(object, "Bcc")) {
  }
  g_mime_object_set_header(object, "X-Mailer", mailAgent.c_str(), nullptr);
  const std::unique_ptr<GMimeFormatOptions, TReleaseWith<g_mime_format_options_free>> options(
      g_mime_format_options_new());
  g_mime_format_options_set_newline_format(options.get(), GMIME_NEWLINE_FORMAT_DOS);
  const TGMemory<char> text(g_mime_object_to_string(object, options.get()));
  return text ? std::string(text.get()) : std::string();
}

std::string DomainOf(const std::string& address) {
  const auto at = address.rfind('@');
  return at == std::string::npos ? std::string() : address.substr(at + 1);
}

}  // namespace tarvo::mail
