/*
 * Changes chosen keys in the lines of a php.ini and works out the size values that go into them.
 * The constructor loads the lines; a set call edits them at once and also records the change under
 * its key name. SaveFile reads the file afresh, replays the records on it and writes the result,
 * and the destructor does the same once more. SetMailKeys and SetSizeKeys drive an open editor
 * this way, while ProgramIniEntries returns comparable settings as plain text without touching a
 * file.
 */
#include "config/PHPIni.h"

#include <algorithm>
#include <stdexcept>

#include "config/AsciiCase.h"
#include "config/TextFile.h"

namespace tarvo::config {
namespace {

// A php.ini is some tens of kilobytes; the limit only guards against reading a wrong file.
constexpr std::size_t kMaxPHPIniBytes = 16 << 20;

std::runtime_error FileError(const char* what, const std::filesystem::path& path,
                             std::error_code ec) {
  return std::runtime_error(std::string(what) + " \"" + path.string() + "\". " + ec.message());
}

// True when line is an active line of the key name: not a comment, name first (after leading
// blanks and control characters, compared with case), then spaces or tabs, then "=".
bool IsLineOfKey(std::string_view line, std::string_view name) {
  // The blank test comes first, so front() is never called on an empty line.
  if (TrimBlanks(line).empty() || line.front() == ';') return false;
  line = TrimLeftBlanks(line);
  if (line.substr(0, name.size()) != name) return false;
  line.remove_prefix(name.size());
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  // With the name "post_max_size", the line "post_max_size_x=1" leaves "_x=1" here and is refused,
  // while "post_max_size = 8M" leaves "= 8M" and matches.
  return !line.empty() && line.front() == '=';
}

}  // namespace

TPHPIni::TPHPIni(std::filesystem::path path) : path_(std::move(path)) {
  std::error_code ec;
  const std::string text = ReadWholeFile(path_, kMaxPHPIniBytes, ec);
  // Throwing here means the destructor does not run, so a file that could not be read is not
  // written either.
  if (ec) throw FileError("Cannot open file", path_, ec);
  lines_ = SplitLines(text);
}

TPHPIni::~TPHPIni() {
  try {
    SaveFile();
  } catch (...) {  // NOLINT(bugprone-empty-catch): nothing may leave a destructor
  }
}

void TPHPIni::SetValue(std::string_view name, std::string_view value) {
  SetValueWhere(name, value, [](std::string_view) { return true; });
}

void TPHPIni::SetValueWhere(std::string_view name, std::string_view value,
                            const std::function<bool(std::string_view current)>& replace) {
  if (name.empty()) return;
  TChange change{std::string(name), std::string(value), replace};
  Apply(change);
  // An earlier record of the same key is dropped, so SaveFile replays just the latest one. The
  // move below must stay after this, as the comparison still needs change.Name.
  changes_.erase(std::remove_if(changes_.begin(), changes_.end(),
                                [&](const TChange& kept) { return kept.Name == change.Name; }),
                 changes_.end());
  changes_.push_back(std::move(change));
}

void TPHPIni::Apply(const TChange& change) {
  for (auto& line : lines_) {
    if (!IsLineOfKey(line, change.Name)) continue;
    // IsLineOfKey has found an "=", so find can't fail. current points into line and is read
    // before line is overwritten; the rewrite drops indentation, blanks before "=" and a comment
    // after the old value.
    const std::string_view current = std::string_view(line).substr(line.find('=') + 1);
    if (change.Replace(current)) line = change.Name + "=" + change.Value;
  }
}

void TPHPIni::SaveFile() {
  // The file may have been mended by hand since it was read (a faulty entry the program named):
  // that stays, with this program's keys set again on it.
  std::error_code readError;
  const std::string current = ReadWholeFile(path_, kMaxPHPIniBytes, readError);
  if (!readError) {
    // lines_ is replaced as a whole, so an edit survives only if changes_ holds it too.
    lines_ = SplitLines(current);
    for (const TChange& change : changes_) Apply(change);
  }
  std::string text;
  for (const auto& line : lines_) text += line + "\r\n";
  if (const auto ec = WriteFileAtomic(path_, text, 0644))
    throw FileError("Cannot create file", path_, ec);
}

void SetMailKeys(TPHPIni& ini, int smtpPort, std::string_view sendmailPath) {
  ini.SetValue("smtp_port", std::to_string(smtpPort));
  if (!sendmailPath.empty()) ini.SetValue("sendmail_path", sendmailPath);
}

void SetSizeKeys(TPHPIni& ini, int maxUploadMB) {
  const std::string size = std::to_string(maxUploadMB) + "M";
  for (const char* key : {"upload_max_filesize", "post_max_size"}) ini.SetValue(key, size);
  const long long minimum = MinimumMemoryLimitMB(maxUploadMB);
  ini.SetValueWhere("memory_limit", std::to_string(minimum) + "M", [&](std::string_view current) {
    const std::optional<long long> bytes = ParseIniSize(current);
    return !bytes || (*bytes != -1 && *bytes < (minimum << 20));
  });
}

std::string ProgramIniEntries(int smtpPort, std::string_view sendmailPath, int maxUploadMB) {
  const std::string size = std::to_string(maxUploadMB) + "M";
  std::string entries = "smtp_port=" + std::to_string(smtpPort) + "\n";
  if (!sendmailPath.empty()) entries += "sendmail_path=" + std::string(sendmailPath) + "\n";
  entries += "log_errors=1\ndisplay_errors=0\n";
  entries += "upload_max_filesize=" + size + "\npost_max_size=" + size + "\n";
  // No current value is consulted, unlike in SetSizeKeys: an upload limit of 100 gives 264M even
  // if php.ini allows more.
  entries += "memory_limit=" + std::to_string(MinimumMemoryLimitMB(maxUploadMB)) + "M\n";
  return entries;
}

long long MinimumMemoryLimitMB(int maxUploadMB) {
  // 2LL widens the product, so a large int can't overflow it. A negative limit counts as 0; up to
  // 32 the floor of 128 holds (2 * 32 + 64 = 128).
  return std::max<long long>(128, 2LL * std::max(maxUploadMB, 0) + 64);
}

std::optional<long long> ParseIniSize(std::string_view value) {
  value = value.substr(0, value.find(';'));
  value = TrimBlanks(value);
  // At least two characters, so that a lone quote is not taken for a pair and size() - 2 can't
  // wrap.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front())
    value = TrimBlanks(value.substr(1, value.size() - 2));
  // The digit loop takes no sign, so -1 is matched here as text; "-2" or "+5" ends as nullopt.
  if (value == "-1") return -1;
  long long number = 0;
  size_t i = 0;
  for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
    if (number > (1LL << 50)) return std::nullopt;
    number = number * 10 + (value[i] - '0');
  }
  if (i == 0) return std::nullopt;
  const std::string_view unit = value.substr(i);
  if (unit.empty()) return number;
  // "128MB" and "128 M" both leave two characters here and are refused; "128M" leaves "M" and
  // gives 128 << 20 = 134217728.
  if (unit.size() != 1) return std::nullopt;
  const char suffix = AsciiLower(unit.front());
  if (suffix == 'k') return number << 10;
  if (suffix == 'm') return number << 20;
  if (suffix == 'g') return number << 30;
  return std::nullopt;
}

}  // namespace tarvo::config
