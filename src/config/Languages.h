// The language catalogue: the *.lng files beside the executable, the selected language, and
// the translation of the program's English texts. Main thread only (Translate loads lazily).
//
// A language file is 8-bit text: line 1 is the language's name, every further line
// "English text=translation". Texts come back as UTF-8: a file that is valid UTF-8 is taken as
// such, any other is read as Windows-1252.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::config {

class TLanguages {
 public:
  // Scans dir for *.lng (letter case ignored, in file name order). Never fails: a file over the
  // size limit is skipped, any other unreadable file ends the scan with the languages found so
  // far.
  explicit TLanguages(const std::filesystem::path& dir);

  int LanguageCount() const;
  // The name of language index (0 .. LanguageCount() - 1), UTF-8. Throws std::out_of_range.
  std::string LanguageName(int index) const;
  // Selects the language of that name (letter case ignored); Selected() becomes name as given,
  // or empty (English) when no language has that name.
  void SelectLanguage(const std::string& name);
  // The name given to the last SelectLanguage that found its language; empty means English.
  const std::string& Selected() const { return selected_; }
  // The selected language's text for the English text, or text itself when there is none.
  // Loads the language's file on the first call after a selection; never fails.
  std::string Translate(std::string_view text);

 private:
  struct TLanguage {
    std::string name;
    std::filesystem::path path;
  };
  const TLanguage* Find(std::string_view name) const;

  std::vector<TLanguage> catalogue_;
  std::optional<std::vector<std::string>> translations_;  // lines of the selected file
  std::string selected_;
};

}  // namespace tarvo::config
