// The INI reader and writer on any bytes: read the settings' keys, write new values into
// the file's own text, and read the result again.
//
// Input: the file's bytes. Property: a value written with WriteString (or WriteInteger)
// reads back the same from the text the file would be saved as. (DeleteKey removes the first
// line of the key only, as the classic profile functions do; a second line of the same key
// in a hand-edited file then shows through, so that is not checked.)
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "config/IniFile.h"

using tarvo::config::TIniFile;
using tarvo::fuzz::Violated;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  TIniFile ini(text);

  static const std::pair<const char*, const char*> kKeys[] = {
      {"server", "port"}, {"misc", "language"}, {"smtp", "host"},
      {"tls", "keypwd"},  {"SERVER", "Port"},   {"php", "maxuploadmb"}};
  for (const auto& [section, key] : kKeys) {
    (void)ini.ReadString(section, key, "fallback");
    (void)ini.ReadInteger(section, key, -7);
    (void)ini.ReadBool(section, key, true);
  }

  // A value made of the input's printable bytes, as a user might type it.
  std::string value;
  for (const char c : text.substr(0, 64))
    if (static_cast<unsigned char>(c) > ' ' && c != '\x7f') value.push_back(c);
  ini.WriteString("server", "port", value);
  ini.WriteInteger("misc", "count", static_cast<int>(size) - 100);
  ini.WriteString("brand-new", "key", "v");
  ini.DeleteKey("smtp", "host");

  const std::string saved = ini.Text();
  const TIniFile again(saved);
  if (again.Find("server", "port") != value) Violated("written value reads back otherwise", saved);
  if (again.ReadInteger("misc", "count", 12345) != static_cast<int>(size) - 100)
    Violated("written number reads back otherwise", saved);
  if (again.Find("brand-new", "key") != "v") Violated("new section not found", saved);
  return 0;
}
