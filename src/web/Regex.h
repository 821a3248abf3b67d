// Regular expressions of the .htaccess files applications ship: PCRE2, the library Apache uses,
// compiled with Apache's default options (dot matches newline, '$' only at the very end) and
// matched under limits, so that a pattern and a request path chosen together can neither spend
// seconds of CPU nor exhaust memory.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct pcre2_real_code_8;

namespace tarvo::web {

// A match that gave up at PCRE2's match, depth or heap limit: the request is answered 500.
class ERegexLimit : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TRegex {
 public:
  // Steps PCRE2 may take on one match, and its backtracking depth (in frames): far above what any
  // pattern applications ship needs for a path, far below a second of CPU.
  static constexpr uint32_t kMatchLimit = 1'000'000;
  static constexpr uint32_t kDepthLimit = 10'000;
  static constexpr uint32_t kHeapLimitKiB = 16 * 1024;

  // Compiles `pattern`; throws std::invalid_argument with PCRE2's message and the offset when it
  // doesn't compile. `caseless` stands for the [NC] flag.
  explicit TRegex(std::string_view pattern, bool caseless = false);

  // Whether the pattern matches anywhere in `subject`. With `groups`, a match fills it with the
  // text of each capture ($0 the whole match; an unset group is empty). Throws ERegexLimit.
  bool Search(std::string_view subject, std::vector<std::string>* groups = nullptr) const;

  const std::string& Pattern() const { return pattern_; }

 private:
  std::string pattern_;
  std::shared_ptr<pcre2_real_code_8> code_;  // immutable after compiling: shared across threads
};

}  // namespace tarvo::web
