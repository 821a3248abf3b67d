// The program's English interface texts, gathered from its C++ sources: the keys a language
// file must translate. A text counts when it is
//   - a string literal (adjacent literals joined) in the first argument of a call to one of
//     the translating functions of kTranslatingCalls, also inside a condition
//     ("Tr(ok ? "a" : "b")");
//   - the value of a constant named k<Upper>... that such an argument names;
//   - the value of a constant named kLog<Upper>...: a log line, translated where it is
//     written (often far from where it is chosen).
#pragma once

#include <array>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::config::test {

// Functions and lambdas whose first argument is an English text that is translated before
// it is shown: the catalogue itself and the wrappers around it.
inline constexpr std::array<std::string_view, 7> kTranslatingCalls = {
    "Translate",      // the catalogue, the window and the interfaces that reach it
    "Tr",             // the network parts' user interface
    "translate",      // functions handed a translation function
    "text",           // the window's own shorthand while it sets its texts
    "PostLogLine",    // log lines from other threads, translated on the window's thread
    "log_",           // the certificate keeper's log lines
    "PortInUseText",  // the box about a port in use
};

struct TSourceTexts {
  std::set<std::string> Texts;
  // How often each translating function is called (one renamed away shows as none).
  std::map<std::string, int> Calls;
  // Places where a translating call builds its text at run time ("Tr("a " + b)"), which no
  // language file can translate: "file: text".
  std::vector<std::string> BuiltKeys;
  // Constants k<Upper>... with a string value, and those named in translating calls.
  std::map<std::string, std::string> Constants;
  std::set<std::string> Named;
};

// Gathers from one source text; `origin` names it in BuiltKeys.
void GatherTexts(std::string_view source, const std::string& origin, TSourceTexts& into);

// Gathers from every .cpp and .h file below dir.
TSourceTexts GatherSourceTexts(const std::filesystem::path& dir);

}  // namespace tarvo::config::test
