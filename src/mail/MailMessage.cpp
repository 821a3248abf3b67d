#include "mail/MailMessage.h"

#include <gmime/gmime.h>

#include <mutex>
#include <stdexcept>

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
  GMimeMessage* message = nullptr;
};

TIdMessage::TIdMessage(const std::string& data) : impl_(new TImpl) {
  InitGMime();
  // The stream copies the bytes; the parser holds its own reference to the stream.
  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(data.data(), data.size());
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  g_object_unref(stream);
  impl_->message = g_mime_parser_construct_message(parser, nullptr);
  g_object_unref(parser);
  if (!impl_->message) {
    delete impl_;
    throw std::runtime_error("message cannot be parsed");
  }
  GMimeMessage* m = impl_->message;
  AppendAddresses(g_mime_message_get_addresses(m, GMIME_ADDRESS_TYPE_TO), to_);
  AppendAddresses(g_mime_message_get_addresses(m, GMIME_ADDRESS_TYPE_CC), cc_);
  AppendAddresses(g_mime_message_get_addresses(m, GMIME_ADDRESS_TYPE_BCC), bcc_);
  std::vector<std::string> from;
  AppendAddresses(g_mime_message_get_addresses(m, GMIME_ADDRESS_TYPE_FROM), from);
  if (!from.empty()) from_ = from.front();
}

TIdMessage::~TIdMessage() {
  g_object_unref(impl_->message);
  delete impl_;
}

std::string TIdMessage::Write(const std::string& mailAgent) const {
  GMimeObject* object = GMIME_OBJECT(impl_->message);
  // Blind copies stay blind: the field goes, its recipients were taken above.
  while (g_mime_object_remove_header(object, "Bcc")) {
  }
  g_mime_object_set_header(object, "X-Mailer", mailAgent.c_str(), nullptr);
  GMimeFormatOptions* options = g_mime_format_options_new();
  g_mime_format_options_set_newline_format(options, GMIME_NEWLINE_FORMAT_DOS);
  char* text = g_mime_object_to_string(object, options);
  g_mime_format_options_free(options);
  std::string result = text ? text : "";
  g_free(text);
  return result;
}

std::string DomainOf(const std::string& address) {
  const auto at = address.rfind('@');
  return at == std::string::npos ? std::string() : address.substr(at + 1);
}

}  // namespace tarvo::mail
