/*
 * Tells UTF-8 from other 8-bit text, converts Windows-1252, compares text without regard to letter
 * case and escapes control characters. Validation and comparison share one strict decoder,
 * NextCodePoint, which moves the index only on success, so its callers handle a failure
 * themselves: IsValidUtf8 gives up, while NextFolded steps over the byte. ToDisplayText converts
 * only when validation fails, so valid UTF-8 is never encoded twice.
 */
#include "config/TextEncoding.h"

#include <array>

namespace tarvo::config {
namespace {

// Windows-1252 0x80-0x9F; the five unassigned bytes map to the C1 controls of the same value,
// as Windows' MultiByteToWideChar does.
constexpr std::array<char16_t, 32> kCp1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Writes one to three bytes, so c must not exceed 0xFFFF; the table's values and single bytes stay
// below that. 0x20AC gives E2 82 AC.
void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Decodes one code point at i and advances i; false (i unchanged) for a malformed sequence.
bool NextCodePoint(std::string_view s, std::size_t& i, char32_t& c) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = byte(i);
  std::size_t length;
  char32_t min;
  if (lead < 0x80) {
    c = lead;
    ++i;
    return true;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, min = 0x80, c = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, min = 0x800, c = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, min = 0x10000, c = lead & 0x07;
  } else {
    // Continuation bytes, C0 and C1 (which could only start overlong forms) and F5 upwards can't
    // lead a sequence.
    return false;
  }
  if (i + length > s.size()) return false;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return false;
    c = (c << 6) | (byte(i + k) & 0x3F);
  }
  // The lead byte alone doesn't rule out bad values: E0 80 AF decodes to 0x2F, below the minimum
  // of 0x800, and F4 90 80 80 to 0x110000.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
  i += length;
  return true;
}

char32_t FoldCase(char32_t c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 0x20;
  if (c == 0x178) return 0xFF;
  if (c >= 0x100 && c <= 0x17F) {
    // Latin Extended-A pairs capitals with the next code point; where the pairs start on an
    // odd code point (0x139-0x148, 0x179-0x17E) the capital is odd.
    const bool oddCapitals = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    // These have no small letter at the next code point; without the exception 0x138 would fold to
    // 0x139, a different letter.
    const bool special = c == 0x130 || c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F;
    // 0x139 is odd inside an odd range and folds to 0x13A; 0x100 is even outside them and folds to
    // 0x101.
    if (!special && ((c % 2 == 1) == oddCapitals)) return c + 1;
    return c;
  }
  if ((c >= 0x391 && c <= 0x3A9 && c != 0x3A2) || (c >= 0x410 && c <= 0x42F)) return c + 0x20;
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  return c;
}

char32_t NextFolded(std::string_view s, std::size_t& i) {
  char32_t c;
  // A malformed byte gets a value beyond the last code point, which FoldCase leaves alone, so a
  // stray E9 becomes 0x1100E9 and can't equal a real U+00E9. Taking one byte keeps the caller's
  // loop moving.
  if (!NextCodePoint(s, i, c)) c = 0x110000 + static_cast<unsigned char>(s[i++]);
  return FoldCase(c);
}

}  // namespace

bool IsValidUtf8(std::string_view bytes) {
  char32_t c;
  for (std::size_t i = 0; i < bytes.size();)
    if (!NextCodePoint(bytes, i, c)) return false;
  return true;
}

std::string Windows1252ToUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 8);
  for (const char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    AppendUtf8(out, b >= 0x80 && b < 0xA0 ? kCp1252High[b - 0x80] : b);
  }
  return out;
}

std::string ToDisplayText(std::string_view bytes) {
  return IsValidUtf8(bytes) ? std::string(bytes) : Windows1252ToUtf8(bytes);
}

bool SameTextIgnoringCase(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size())
    if (NextFolded(a, i) != NextFolded(b, j)) return false;
  // Both must be used up, or a text would equal its own beginning.
  return i == a.size() && j == b.size();
}

std::string EscapeControlCharacters(std::string_view text, bool backslash, bool keepLineBreaks) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    if (keepLineBreaks && byte == '\n') {
      out.push_back('\n');
    } else if ((byte < 0x20 && byte != '\t') || byte == 0x7f || (backslash && byte == '\\')) {
      out += {'\\', 'x', kHex[byte >> 4], kHex[byte & 15]};
    } else if (byte == 0xc2 && next >= 0x80 && next <= 0x9f) {
      out += {'\\', 'u', '0', '0', kHex[next >> 4], kHex[next & 15]};  // C1: CSI and the like
      ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace tarvo::config
