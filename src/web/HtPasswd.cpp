/*
 * Looks a user up in the password file, read afresh on each call so that an edit counts from the
 * next check, and has apr-util compare the password with the stored hash.
 */
#include "web/HtPasswd.h"

#include <apr_general.h>
#include <apr_md5.h>

#include <cstring>
#include <mutex>
#include <string_view>
#include <system_error>

#include "config/TextFile.h"

namespace tarvo::web {
namespace {

// A password file larger than this is no file anyone keeps by hand.
constexpr std::size_t kMaxPasswordFileBytes = 4 << 20;

// Threads that arrive during the first call wait until APR is set up; later calls pass straight
// through.
void InitialiseApr() {
  static std::once_flag once;
  std::call_once(once, [] { ::apr_initialize(); });
}

}  // namespace

TAuthnResult CheckBasicUser(const std::string& passwordFile, const std::string& user,
                            const std::string& password, std::string& error) {
  std::error_code readError;
  const std::string text = config::ReadWholeFile(passwordFile, kMaxPasswordFileBytes, readError);
  if (readError) {
    error = "Could not open password file: " + passwordFile + ": " + readError.message();
    return TAuthnResult::kGeneralError;
  }
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // A last line without a newline must empty `rest` here: npos + 1 wraps to 0, and the loop
    // would read that line forever.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    const auto colon = line.find(':');
    // The name must match whole and in case; the first such line decides, even if a later one
    // repeats the user.
    if (colon == std::string_view::npos || line.substr(0, colon) != user) continue;
    std::string_view hash = line.substr(colon + 1);
    // Further fields are cut off: "ann:HASH:note" leaves "HASH".
    hash = hash.substr(0, hash.find(':'));
    InitialiseApr();
    return ::apr_password_validate(password.c_str(), std::string(hash).c_str()) == APR_SUCCESS
               ? TAuthnResult::kGranted
               : TAuthnResult::kPasswordMismatch;
  }
  return TAuthnResult::kUserNotFound;
}

}  // namespace tarvo::web
