#include "config/Languages.h"

#include <algorithm>
#include <stdexcept>

#include "config/TextEncoding.h"
#include "config/TextFile.h"

namespace tarvo::config {
namespace {

// A language file holds one line per interface text: a few kilobytes.
constexpr std::size_t kMaxLanguageFileBytes = 1 << 20;

// The file's lines as UTF-8, or nothing when it can't be read (ec says why). A NUL ends the
// text.
std::optional<std::vector<std::string>> ReadLanguageFile(const std::filesystem::path& path,
                                                         std::error_code& ec) {
  std::string bytes = ReadWholeFile(path, kMaxLanguageFileBytes, ec);
  if (ec) return std::nullopt;
  bytes.resize(std::min(bytes.size(), bytes.find('\0')));
  return SplitLines(ToDisplayText(bytes));
}

bool IsLanguageFileName(const std::string& name) {
  constexpr std::string_view kExtension = ".lng";
  if (name.size() < kExtension.size()) return false;
  const auto tail = std::string_view(name).substr(name.size() - kExtension.size());
  return SameTextIgnoringCase(tail, kExtension);
}

}  // namespace

TLanguages::TLanguages(const std::filesystem::path& dir) {
  try {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (IsLanguageFileName(it->path().filename().string())) files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
      std::error_code readError;
      const auto lines = ReadLanguageFile(file, readError);
      // A file over the size limit is no language file of ours: it is passed over. Any other
      // failure to read ends the scan with the languages found so far.
      if (readError == std::errc::file_too_large) continue;
      if (!lines) break;
      if (lines->empty()) continue;
      std::string name(TrimBlanks(lines->front()));
      // Two files naming the same language: the later one's name and file win, in place.
      auto same = [&](const TLanguage& l) { return SameTextIgnoringCase(l.name, name); };
      if (auto known = std::find_if(catalogue_.begin(), catalogue_.end(), same);
          known != catalogue_.end())
        *known = {std::move(name), file};
      else
        catalogue_.push_back({std::move(name), file});
    }
  } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): the scan never fails
  }
}

int TLanguages::LanguageCount() const { return static_cast<int>(catalogue_.size()); }

std::string TLanguages::LanguageName(int index) const {
  return catalogue_.at(static_cast<std::size_t>(index)).name;
}

const TLanguages::TLanguage* TLanguages::Find(std::string_view name) const {
  for (const auto& language : catalogue_)
    if (SameTextIgnoringCase(language.name, name)) return &language;
  return nullptr;
}

void TLanguages::SelectLanguage(const std::string& name) {
  translations_.reset();
  selected_ = Find(name) ? name : std::string();
}

std::string TLanguages::Translate(std::string_view text) {
  if (selected_.empty()) return std::string(text);
  if (!translations_) {
    const TLanguage* language = Find(selected_);
    std::error_code ec;
    // A vanished file leaves the texts in English and is looked for again at the next call.
    if (!language || !std::filesystem::is_regular_file(language->path, ec))
      return std::string(text);
    // A file that exists but can't be read gives no translations until the next selection.
    std::error_code readError;
    translations_ =
        ReadLanguageFile(language->path, readError).value_or(std::vector<std::string>{});
  }
  // Line 1 is the language's name; the first line whose key matches counts.
  for (std::size_t i = 1; i < translations_->size(); ++i) {
    const std::string_view line = (*translations_)[i];
    const auto eq = line.find('=');
    if (eq == std::string_view::npos || !SameTextIgnoringCase(line.substr(0, eq), text)) continue;
    const auto value = TrimBlanks(line.substr(eq + 1));
    return std::string(value.empty() ? text : value);
  }
  return std::string(text);
}

}  // namespace tarvo::config
