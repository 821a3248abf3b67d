#include "SourceTexts.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

namespace tarvo::config::test {
namespace {

enum class TKind { Name, String, Other };

struct TToken {
  TKind Kind;
  std::string Text;  // a name, a string's decoded value, or the punctuation character
};

bool NameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes the body of an ordinary string literal; `i` is just past the opening quote and ends
// just past the closing one.
std::string ReadQuoted(std::string_view s, std::size_t& i, char quote) {
  std::string out;
  while (i < s.size() && s[i] != quote) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out += s[i++];
      continue;
    }
    const char e = s[i + 1];
    i += 2;
    switch (e) {
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case '0':
        out += '\0';
        break;
      case 'x': {
        int value = 0;
        while (i < s.size() && HexValue(s[i]) >= 0) value = value * 16 + HexValue(s[i++]);
        out += static_cast<char>(value);
        break;
      }
      default:
        out += e;  // \" \\ \' \?
    }
  }
  ++i;
  return out;
}

// C++ tokens, enough to find calls and their string arguments: comments and preprocessor
// lines are skipped, raw strings and escapes decoded, adjacent strings joined.
std::vector<TToken> Tokens(std::string_view s) {
  std::vector<TToken> tokens;
  bool lineStart = true;
  std::size_t i = 0;
  auto addString = [&tokens](std::string value) {
    if (!tokens.empty() && tokens.back().Kind == TKind::String)
      tokens.back().Text += value;
    else
      tokens.push_back({TKind::String, std::move(value)});
  };
  while (i < s.size()) {
    const char c = s[i];
    if (c == '\n') {
      lineStart = true;
      ++i;
      continue;
    }
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
      continue;
    }
    if (c == '#' && lineStart) {  // to the end of the line, with continuations
      while (i < s.size() && s[i] != '\n') i += s[i] == '\\' ? 2 : 1;
      continue;
    }
    lineStart = false;
    if (s.substr(i, 2) == "//") {
      i = s.find('\n', i);
      if (i == std::string_view::npos) i = s.size();
      continue;
    }
    if (s.substr(i, 2) == "/*") {
      i = s.find("*/", i + 2);
      i = i == std::string_view::npos ? s.size() : i + 2;
      continue;
    }
    if (NameChar(c)) {
      std::size_t end = i;
      while (end < s.size() && NameChar(s[end])) ++end;
      std::string name(s.substr(i, end - i));
      // Encoding prefixes and raw strings: u8"..", L"..", R"d(..)d", u8R"d(..)d".
      const bool prefix = name == "u8" || name == "u" || name == "U" || name == "L";
      const bool raw = name == "R" || name == "u8R" || name == "uR" || name == "UR" || name == "LR";
      if (end < s.size() && s[end] == '"' && (prefix || raw)) {
        if (raw) {
          const std::size_t open = s.find('(', end);
          const std::string close = ")" + std::string(s.substr(end + 1, open - end - 1)) + "\"";
          const std::size_t stop = s.find(close, open);
          addString(std::string(s.substr(open + 1, stop - open - 1)));
          i = stop + close.size();
        } else {
          i = end + 1;
          addString(ReadQuoted(s, i, '"'));
        }
        continue;
      }
      if (std::isdigit(static_cast<unsigned char>(c))) {
        tokens.push_back({TKind::Other, name});
      } else {
        tokens.push_back({TKind::Name, name});
      }
      i = end;
      continue;
    }
    if (c == '"') {
      ++i;
      addString(ReadQuoted(s, i, '"'));
      continue;
    }
    if (c == '\'') {
      ++i;
      tokens.push_back({TKind::Other, "'" + ReadQuoted(s, i, '\'')});
      continue;
    }
    tokens.push_back({TKind::Other, std::string(1, c)});
    ++i;
  }
  return tokens;
}

bool ConstantName(const std::string& name, std::string_view prefix = "k") {
  return name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
         std::isupper(static_cast<unsigned char>(name[prefix.size()]));
}

bool Is(const TToken& token, char c) {
  return token.Kind == TKind::Other && token.Text.size() == 1 && token.Text[0] == c;
}

// The texts of the first argument of the call whose "(" is at `open`. Texts inside a call
// within the argument ("Translate(Format("%d", n))") or a braced list are that call's.
void GatherArgument(const std::vector<TToken>& tokens, std::size_t open, const std::string& origin,
                    TSourceTexts& into) {
  int depth = 0;
  int nestedFrom = -1;  // the depth at which a nested call or list began, or -1
  for (std::size_t i = open + 1; i < tokens.size(); ++i) {
    const TToken& t = tokens[i];
    if (Is(t, '(') || Is(t, '[') || Is(t, '{')) {
      if (nestedFrom < 0 && (Is(t, '{') || (Is(t, '(') && tokens[i - 1].Kind == TKind::Name)))
        nestedFrom = depth;
      ++depth;
      continue;
    }
    if (Is(t, ')') || Is(t, ']') || Is(t, '}')) {
      if (depth == 0) return;
      if (--depth == nestedFrom) nestedFrom = -1;
      continue;
    }
    if (depth == 0 && Is(t, ',')) return;
    if (nestedFrom >= 0) continue;
    if (t.Kind == TKind::String) {
      if (Is(tokens[i - 1], '+') || (i + 1 < tokens.size() && Is(tokens[i + 1], '+'))) {
        into.BuiltKeys.push_back(origin + ": " + t.Text);
        continue;
      }
      into.Texts.insert(t.Text);
    } else if (t.Kind == TKind::Name && ConstantName(t.Text) && !Is(tokens[i - 1], '.') &&
               (i + 1 >= tokens.size() || !Is(tokens[i + 1], '('))) {
      into.Named.insert(t.Text);
    }
  }
}

// "Name(" is a call unless a type name comes before it (a declaration such as
// "std::string text(size, ' ')" or a function's own definition).
bool IsCall(const std::vector<TToken>& tokens, std::size_t name) {
  static const std::set<std::string> keywords = {"return", "else",      "do",       "throw",
                                                 "case",   "co_return", "co_await", "co_yield"};
  if (name == 0) return true;
  const TToken& before = tokens[name - 1];
  return before.Kind != TKind::Name || keywords.count(before.Text) > 0;
}

}  // namespace

void GatherTexts(std::string_view source, const std::string& origin, TSourceTexts& into) {
  const std::vector<TToken> tokens = Tokens(source);
  for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
    const TToken& t = tokens[i];
    if (t.Kind != TKind::Name) continue;
    // A constant with a text value: "kName = "..."".
    if (ConstantName(t.Text) && Is(tokens[i + 1], '=') && i + 2 < tokens.size() &&
        tokens[i + 2].Kind == TKind::String) {
      into.Constants[t.Text] = tokens[i + 2].Text;
      if (ConstantName(t.Text, "kLog")) into.Named.insert(t.Text);
      continue;
    }
    if (Is(tokens[i + 1], '(') && IsCall(tokens, i) &&
        std::find(kTranslatingCalls.begin(), kTranslatingCalls.end(), t.Text) !=
            kTranslatingCalls.end()) {
      ++into.Calls[t.Text];
      GatherArgument(tokens, i + 1, origin, into);
    }
  }
  for (const std::string& name : into.Named) {
    if (const auto it = into.Constants.find(name); it != into.Constants.end())
      into.Texts.insert(it->second);
  }
}

TSourceTexts GatherSourceTexts(const std::filesystem::path& dir) {
  TSourceTexts texts;
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    const auto ext = entry.path().extension();
    if (entry.is_regular_file() && (ext == ".cpp" || ext == ".h")) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    GatherTexts(content.str(), std::filesystem::relative(file, dir).string(), texts);
  }
  return texts;
}

}  // namespace tarvo::config::test
