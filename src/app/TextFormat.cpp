/*
 * Fills placeholders by plain text search, adds full stops and checks port numbers. FormatInt and
 * FormatStr replace one placeholder per call, so chained calls also search values already
 * inserted; FormatStrs avoids that by moving forward through the original text.
 */
#include "app/TextFormat.h"

#include <algorithm>

#include "config/IniFile.h"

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

std::string FormatStrs(const std::string& text, const std::vector<std::string>& values) {
  std::string result;
  size_t from = 0;
  for (const std::string& value : values) {
    // "%d" takes a value too: a count that reached the main thread as text.
    const size_t s = text.find("%s", from), d = text.find("%d", from);
    // npos is the largest size_t, so min gives npos only when neither placeholder is left.
    const size_t at = std::min(s, d);
    if (at == std::string::npos) break;
    result.append(text, from, at - from).append(value);
    from = at + 2;
  }
  // Surplus placeholders stay in the text and surplus values are dropped.
  return result.append(text, from);
}

std::string WithFullStop(std::string text) {
  // Only '.' counts: "Failed!" becomes "Failed!." and an empty text ".".
  if (text.empty() || text.back() != '.') text += '.';
  return text;
}

int ParsePort(const std::string& text) {
  const auto value = config::ParseIniInteger(text);
  return value && *value >= 1 && *value <= 65535 ? *value : -1;
}

}  // namespace tarvo::app
