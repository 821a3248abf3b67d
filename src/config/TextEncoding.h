// 8-bit language files shown as UTF-8, letter-case-blind comparison of UTF-8 text, and text from
// outside made fit for a line of the log.
#pragma once

#include <string>
#include <string_view>

namespace tarvo::config {

// True when bytes are well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
bool IsValidUtf8(std::string_view bytes);
// Windows-1252 (Latin-1 with printable characters in 0x80-0x9F) to UTF-8.
std::string Windows1252ToUtf8(std::string_view bytes);
// bytes itself when it is valid UTF-8, else its Windows-1252 reading in UTF-8.
std::string ToDisplayText(std::string_view bytes);
// `text` as one line of a log may show it: control characters (C0 but the tab, DEL, and C1
// written in UTF-8) become \xNN or \uNNNN, so that a line can neither end early, forge a line of
// its own, nor drive a terminal. With `backslash`, a backslash becomes \x5c as well, so that
// what is shown can't pass for an escape; with `keepLineBreaks`, '\n' stays (for the program's
// own texts of more than one line, whose values from outside were escaped already).
std::string EscapeControlCharacters(std::string_view text, bool backslash = false,
                                    bool keepLineBreaks = false);
// Equal when equal after folding letter case (ASCII, Latin-1, Latin Extended-A, Greek,
// Cyrillic). Bytes that are not UTF-8 compare as themselves.
bool SameTextIgnoringCase(std::string_view a, std::string_view b);

}  // namespace tarvo::config
