// Filling the placeholders of a translated text. The texts are translated first and formatted
// afterwards, so a translation carries the same placeholders in the same order.
#pragma once

#include <string>
#include <vector>

namespace tarvo::app {

// Replaces the first "%d" of text by value in decimal; a text without one is returned unchanged.
std::string FormatInt(std::string text, long long value);
// Replaces the first "%s" of text by value.
std::string FormatStr(std::string text, const std::string& value);
// Replaces the "%s" and "%d" placeholders of text by values, in order, in one pass: a
// placeholder inside a value (a value comes from outside, such as a recipient's domain) stays
// as it is.
std::string FormatStrs(const std::string& text, const std::vector<std::string>& values);
// The text with a full stop added when it does not end with one (the error report's rule).
std::string WithFullStop(std::string text);
// Reads a port field: a whole number by the settings file's integer rules (optional sign,
// decimal, or hexadecimal after "0x"), 1 to 65535 (0 would let the system choose a port nobody
// knows). Returns -1 when the text is not such a port.
int ParsePort(const std::string& text);

}  // namespace tarvo::app
