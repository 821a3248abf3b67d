#include "app/TextFormat.h"

#include <cerrno>
#include <cstdlib>

namespace tarvo::app {

namespace {

std::string ReplaceFirst(std::string text, const std::string& placeholder,
                         const std::string& value) {
  const auto at = text.find(placeholder);
  if (at != std::string::npos) text.replace(at, placeholder.size(), value);
  return text;
}

}  // namespace

std::string FormatInt(std::string text, long long value) {
  return ReplaceFirst(std::move(text), "%d", std::to_string(value));
}

std::string FormatStr(std::string text, const std::string& value) {
  return ReplaceFirst(std::move(text), "%s", value);
}

std::string WithFullStop(std::string text) {
  if (text.empty() || text.back() != '.') text += '.';
  return text;
}

int ParsePort(const std::string& text) {
  if (text.empty()) return -1;
  size_t pos = 0;
  bool negative = false;
  if (text[pos] == '+' || text[pos] == '-') negative = text[pos++] == '-';
  int base = 10;
  if (text.size() > pos + 1 && text[pos] == '0' && (text[pos + 1] == 'x' || text[pos + 1] == 'X')) {
    base = 16;
    pos += 2;
  }
  if (pos >= text.size()) return -1;
  for (size_t i = pos; i < text.size(); ++i) {
    const char c = text[i];
    const bool digit = (c >= '0' && c <= '9') ||
                       (base == 16 && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
    if (!digit) return -1;
  }
  errno = 0;
  const long long value = std::strtoll(text.c_str() + pos, nullptr, base);
  if (errno == ERANGE) return -1;
  const long long signedValue = negative ? -value : value;
  if (signedValue < 0 || signedValue > 65535) return -1;
  return static_cast<int>(signedValue);
}

}  // namespace tarvo::app
