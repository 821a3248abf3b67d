// A classic initialisation file held in memory: "[section]" lines and "key=value" lines.
// Section and key names compare without regard to (ASCII) case; every other line, and every
// byte of the 8-bit text, stays as it is. Each line keeps its own line end.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::config {

// A number by the file's integer rules: decimal with optional sign, or hexadecimal after
// "0x"/"0X"; nothing when the text is not such a number in the range of int.
std::optional<int> ParseIniInteger(std::string_view text);

class TIniFile {
 public:
  static constexpr std::size_t kMaxValueLength = 2047;

  TIniFile() = default;
  explicit TIniFile(std::string_view text);

  // The value of the first such key in a section of that name (trimmed, at most
  // kMaxValueLength bytes), or nothing when the key is missing.
  std::optional<std::string> Find(std::string_view section, std::string_view key) const;
  std::string ReadString(std::string_view section, std::string_view key,
                         const std::string& fallback) const;
  // Decimal with optional sign, or hexadecimal after "0x"/"0X"; fallback when missing or not
  // a number in the range of int.
  int ReadInteger(std::string_view section, std::string_view key, int fallback) const;
  // Read as an integer: anything but 0 is true.
  bool ReadBool(std::string_view section, std::string_view key, bool fallback) const;

  // Replaces the value in the key's line; a new key goes after the last line of its section,
  // a new section at the end of the file.
  void WriteString(std::string_view section, std::string_view key, std::string_view value);
  void WriteInteger(std::string_view section, std::string_view key, int value);
  void WriteBool(std::string_view section, std::string_view key, bool value);
  // Removes the key's line; a missing key is no error.
  void DeleteKey(std::string_view section, std::string_view key);

  // The whole file as it would be written.
  std::string Text() const;

 private:
  struct TLine {
    std::string text;
    std::string end;  // "\r\n", "\n", "\r" or "" for a last line without one
  };
  struct TPosition {
    std::optional<std::size_t> key;         // index of the key's line
    std::optional<std::size_t> sectionEnd;  // index after the section's last non-blank line
  };
  TPosition Locate(std::string_view section, std::string_view key) const;
  void Insert(std::size_t index, std::string text);

  std::vector<TLine> lines_;
  std::string newline_ = "\n";  // line end for added lines: the file's first one
};

}  // namespace tarvo::config
