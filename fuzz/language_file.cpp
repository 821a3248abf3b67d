// The language-file reader: any bytes as a *.lng file beside the program, the catalogue
// scanned, the language selected by its name and texts translated.
//
// Property: names and translations come back as valid UTF-8 whatever the file's bytes.
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "config/Languages.h"
#include "config/TextEncoding.h"

using namespace tarvo::config;
using tarvo::fuzz::Violated;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const tarvo::fuzz::TScratchDir dir;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  tarvo::fuzz::WriteBytes(dir.Path() / "fuzz.lng", bytes);

  TLanguages languages(dir.Path());
  for (int i = 0; i < languages.LanguageCount(); ++i) {
    const std::string name = languages.LanguageName(i);
    if (!IsValidUtf8(name)) Violated("language name is not UTF-8", name);
    languages.SelectLanguage(name);
    for (const char* text : {"Pondrel listening on port %d", "Settings", "", "=", "Exit"}) {
      const std::string translated = languages.Translate(text);
      if (!IsValidUtf8(translated)) Violated("translation is not UTF-8", translated);
    }
    (void)SameTextIgnoringCase(name, bytes);
  }
  if (!IsValidUtf8(ToDisplayText(bytes))) Violated("display text is not UTF-8");
  return 0;
}
