// The php.ini editor on any file: load, set the mail and size keys, save, load again.
//
// Property: the editor neither adds nor drops lines, and every line it did not edit comes
// back byte for byte.
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "config/PHPIni.h"

using namespace tarvo::config;
using tarvo::fuzz::Violated;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const tarvo::fuzz::TScratchDir dir;
  const auto path = dir.Path() / "php.ini";
  tarvo::fuzz::WriteBytes(path, std::string_view(reinterpret_cast<const char*>(data), size));

  std::vector<std::string> before, after;
  {
    TPHPIni ini(path);
    before = ini.Lines();
    SetMailKeys(ini, 2525, size % 2 ? "/opt/tarvo/tarvo-sendmail -t -i" : "");
    SetSizeKeys(ini, static_cast<int>(size % 4096));
    after = ini.Lines();
    ini.SaveFile();
  }
  const TPHPIni reread(path);
  if (reread.Lines() != after) Violated("saved lines read back otherwise");
  if (after.size() != before.size()) Violated("the editor added or dropped lines");
  static const char* kKeys[] = {"smtp_port", "sendmail_path", "upload_max_filesize",
                                "post_max_size", "memory_limit"};
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (before[i] == after[i]) continue;
    bool keyLine = false;
    for (const char* key : kKeys)
      keyLine = keyLine || after[i].rfind(std::string(key) + "=", 0) == 0;
    if (!keyLine) Violated("a line that holds no key was changed", before[i] + " -> " + after[i]);
  }
  return 0;
}
