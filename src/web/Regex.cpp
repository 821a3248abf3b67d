/*
 * Compiles a pattern once and runs it over subjects with PCRE2, turning its error codes into
 * exceptions. The compiled code and the limits are only read while matching, and each search has
 * its own match data, so one TRegex can serve several threads at once.
 */
#include "web/Regex.h"

// Must come before the include: it makes the unsuffixed PCRE2 names mean the 8-bit library, whose
// code type the header forward-declares.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace tarvo::web {
namespace {

std::string ErrorText(int code) {
  PCRE2_UCHAR buffer[256];
  const int length = pcre2_get_error_message(code, buffer, sizeof buffer);
  // A negative length means PCRE2 had no text for the code or the buffer was too small.
  return length < 0 ? "error " + std::to_string(code)
                    : std::string(reinterpret_cast<const char*>(buffer), length);
}

// One match context for every match: it only holds the limits, and PCRE2 reads it without
// changing it.
pcre2_match_context* Limits() {
  // Initialised once, even with threads racing; if creation throws, the next call tries again.
  static const std::unique_ptr<pcre2_match_context, decltype(&pcre2_match_context_free)> context =
      [] {
        std::unique_ptr<pcre2_match_context, decltype(&pcre2_match_context_free)> made(
            pcre2_match_context_create(nullptr), &pcre2_match_context_free);
        if (!made) throw std::bad_alloc();
        pcre2_set_match_limit(made.get(), TRegex::kMatchLimit);
        pcre2_set_depth_limit(made.get(), TRegex::kDepthLimit);
        pcre2_set_heap_limit(made.get(), TRegex::kHeapLimitKiB);
        return made;
      }();
  return context.get();
}

}  // namespace

TRegex::TRegex(std::string_view pattern, bool caseless) : pattern_(pattern) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  uint32_t options = PCRE2_DOTALL | PCRE2_DOLLAR_ENDONLY;
  if (caseless) options |= PCRE2_CASELESS;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   options, &error, &offset, nullptr);
  // The offset counts code units, here bytes, into the pattern.
  if (!code)
    throw std::invalid_argument(ErrorText(error) + " at offset " + std::to_string(offset));
  // Copies of a TRegex share this code, and the last one frees it.
  code_.reset(code, &pcre2_code_free);
}

bool TRegex::Search(std::string_view subject, std::vector<std::string>* groups) const {
  const std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
      pcre2_match_data_create_from_pattern(code_.get(), nullptr), &pcre2_match_data_free);
  if (!data) throw std::bad_alloc();
  const int result = pcre2_match(code_.get(), reinterpret_cast<PCRE2_SPTR>(subject.data()),
                                 subject.size(), 0, 0, data.get(), Limits());
  if (result == PCRE2_ERROR_NOMATCH) return false;
  // Any other negative result also ends up here, not just the limits.
  if (result < 0) throw ERegexLimit("the pattern \"" + pattern_ + "\" gave up: " + ErrorText(result));
  if (groups) {
    const uint32_t count = pcre2_get_ovector_count(data.get());
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
    // One slot per group of the pattern, so callers can index groups that took no part.
    groups->assign(count, std::string());
    // The result is the highest group set plus one. For "(a)|(b)", "a" gives 2 and leaves slot 2
    // empty; "b" gives 3 with group 1 unset, whose offsets substr would reject by throwing.
    for (uint32_t i = 0; i < count && i < static_cast<uint32_t>(result); ++i)
      if (ovector[2 * i] != PCRE2_UNSET)
        (*groups)[i].assign(subject.substr(ovector[2 * i], ovector[2 * i + 1] - ovector[2 * i]));
  }
  return true;
}

}  // namespace tarvo::web
