/*
 * Holds INI text as a list of lines, each with its own line end, so an edit touches single lines
 * while comments and blank lines keep their place. The constructor splits the text and Text joins
 * it again. Reads and writes of a key go through Locate, which parses the lines afresh on each
 * call, so no index has to be kept in step with edits. Typed reads build on Find, typed writes on
 * WriteString.
 */
#include "config/IniFile.h"

#include <charconv>
#include <cstdint>

#include "config/AsciiCase.h"
#include "config/TextFile.h"

namespace tarvo::config {
namespace {

std::string_view TrimSpaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "[name]" -> name; nothing for any other line.
std::optional<std::string_view> SectionOf(std::string_view line) {
  line = TrimSpaces(line);
  if (line.empty() || line.front() != '[') return std::nullopt;
  line.remove_prefix(1);
  // Without a ']' find gives npos and the name runs to the end of the line; text after the first
  // ']' is ignored.
  return TrimSpaces(line.substr(0, line.find(']')));
}

// Both views point into the line passed to KeyOf and are valid only while that text is.
struct TKeyLine {
  std::string_view key, value;
};
std::optional<TKeyLine> KeyOf(std::string_view line) {
  line = TrimSpaces(line);
  if (line.empty() || line.front() == ';' || line.front() == '[') return std::nullopt;
  // Only the first '=' splits: "a = b=c" gives key "a" and value "b=c".
  const auto eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  const auto key = TrimSpaces(line.substr(0, eq));
  if (key.empty()) return std::nullopt;
  return TKeyLine{key, TrimSpaces(line.substr(eq + 1))};
}

}  // namespace

// The whole text must be a number: "-0x10" gives -16, "12a" gives nothing.
std::optional<int> ParseIniInteger(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return std::nullopt;
  // In 64 bits 2147483648 fits, so "-2147483648" can be negated before the 32-bit range check.
  std::int64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
  // from_chars accepts a minus sign itself, so "--5" arrives here as -5 and is refused.
  if (ec != std::errc() || end != text.data() + text.size() || magnitude < 0) return std::nullopt;
  const std::int64_t value = negative ? -magnitude : magnitude;
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<int>(value);
}

TIniFile::TIniFile(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    const auto stop = text.find_first_of("\r\n", start);
    if (stop == std::string_view::npos) {
      lines_.push_back({std::string(text.substr(start)), ""});
      break;
    }
    const std::size_t endLength = text.compare(stop, 2, "\r\n") == 0 ? 2 : 1;
    lines_.push_back(
        {std::string(text.substr(start, stop - start)), std::string(text.substr(stop, endLength))});
    start = stop + endLength;
  }
  // Added lines take the first line's end; text without any line end leaves newline_ at its
  // initial value.
  if (!lines_.empty() && !lines_.front().end.empty()) newline_ = lines_.front().end;
}

TIniFile::TPosition TIniFile::Locate(std::string_view section, std::string_view key) const {
  // Reads take the first such key in any section of that name; new keys go after the last
  // non-blank line of the first section of that name.
  TPosition found;
  bool inSection = false;
  bool inFirstSection = false;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    const std::string& text = lines_[i].text;
    if (const auto name = SectionOf(text)) {
      inSection = EqualsIgnoringCase(*name, section);
      // sectionEnd is still unset only at the first matching header, so a repeated section is
      // searched for keys but never moves the insertion point.
      inFirstSection = inSection && !found.sectionEnd;
      if (inFirstSection) found.sectionEnd = i + 1;
      continue;
    }
    if (!inSection) continue;
    // For "[A]", "x=1", "", "[B]" the position goes from 1 to 2, and a new key lands before the
    // blank line.
    if (inFirstSection && !TrimSpaces(text).empty()) found.sectionEnd = i + 1;
    if (!found.key) {
      const auto line = KeyOf(text);
      if (line && EqualsIgnoringCase(line->key, key)) found.key = i;
    }
  }
  return found;
}

std::optional<std::string> TIniFile::Find(std::string_view section, std::string_view key) const {
  const auto at = Locate(section, key);
  if (!at.key) return std::nullopt;
  // Locate sets key only where KeyOf succeeded, so the result can be dereferenced unchecked.
  const auto value = KeyOf(lines_[*at.key].text)->value;
  return std::string(value.substr(0, kMaxValueLength));
}

std::string TIniFile::ReadString(std::string_view section, std::string_view key,
                                 const std::string& fallback) const {
  return Find(section, key).value_or(fallback);
}

int TIniFile::ReadInteger(std::string_view section, std::string_view key, int fallback) const {
  const auto text = Find(section, key);
  if (!text) return fallback;
  return ParseIniInteger(*text).value_or(fallback);
}

// Any non-zero integer is true; a word such as "yes" is no integer and yields the fallback.
bool TIniFile::ReadBool(std::string_view section, std::string_view key, bool fallback) const {
  return ReadInteger(section, key, fallback ? 1 : 0) != 0;
}

void TIniFile::Insert(std::size_t index, std::string text) {
  // The line before a new last line may have had no line end.
  if (index == lines_.size() && !lines_.empty() && lines_.back().end.empty())
    lines_.back().end = newline_;
  lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(index), {std::move(text), newline_});
}

void TIniFile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
  std::string line = std::string(key) + "=" + std::string(value);
  const auto at = Locate(section, key);
  if (at.key) {
    // Only the text is replaced: the line keeps its own end, but spacing around the old '=' is
    // lost.
    lines_[*at.key].text = std::move(line);
  } else if (at.sectionEnd) {
    Insert(*at.sectionEnd, std::move(line));
  } else {
    // The size is taken anew for each call, so the key follows its new header.
    Insert(lines_.size(), "[" + std::string(section) + "]");
    Insert(lines_.size(), std::move(line));
  }
}

void TIniFile::WriteInteger(std::string_view section, std::string_view key, int value) {
  WriteString(section, key, std::to_string(value));
}

void TIniFile::WriteBool(std::string_view section, std::string_view key, bool value) {
  WriteString(section, key, value ? "1" : "0");
}

// Removes the first match together with its line end; the section header stays even if no keys
// remain.
void TIniFile::DeleteKey(std::string_view section, std::string_view key) {
  const auto at = Locate(section, key);
  if (at.key) lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(*at.key));
}

// Without edits this returns the constructor's input byte for byte, mixed line ends included.
std::string TIniFile::Text() const {
  std::string text;
  for (const auto& line : lines_) text += line.text + line.end;
  return text;
}

}  // namespace tarvo::config
