// The php.ini check: the engine is started bare (no php.ini, no configuration folder) only so
// that its ini parser can run; then the file goes through zend_parse_ini_file in the scanner
// mode php_init_config uses, and the first error the parser raises is PHP's own message. A
// syntax error makes the engine drop the whole file at start-up, and its message names the line
// where the parser gave up, which for an unterminated quote lies far below the mistake: the
// faulty entry is the line after the longest start of the file that still parses.
#include "web/php/host/IniCheck.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "web/php/PhpIniCheck.h"
#include "web/php/host/EngineBinding.h"

extern "C" {
#include "zend_ini_scanner.h"
}

namespace tarvo::web::php {
namespace {

const TEngineApi& api = Engine();

// php.ini files are a few kilobytes; a larger one is still read, up to this much.
constexpr size_t kMaxIniBytes = 16 << 20;

char kCheckName[] = "tarvo-ini-check";

// The first error the parser raised since the last reset; the engine's own error handling
// (display, log) is bypassed while the check runs.
std::string firstError;
bool errorRaised = false;

void CatchError(int /*type*/, zend_string* /*file*/, const uint32_t /*line*/,
                zend_string* message) {
  if (errorRaised || !message) return;
  errorRaised = true;
  firstError.assign(ZSTR_VAL(message), ZSTR_LEN(message));
}

// The entries themselves are not kept: only whether the text parses.
void IgnoreEntry(zval*, zval*, zval*, int, void*) {}

size_t DiscardOutput(const char*, size_t length) { return length; }
void DiscardLog(const char*, int) {}

int BareStartup(sapi_module_struct* module) {
  return api.php_module_startup(module, nullptr) == SUCCESS ? SUCCESS : FAILURE;
}

// The engine without any ini file: the parser needs its memory manager and globals, nothing
// more.
bool StartBareEngine() {
  static sapi_module_struct record{};
  record.name = kCheckName;
  record.pretty_name = kCheckName;
  record.startup = BareStartup;
  record.ub_write = DiscardOutput;
  record.log_message = DiscardLog;
  record.sapi_error = api.zend_error;
  record.php_ini_ignore = 1;
  record.php_ini_ignore_cwd = 1;
  api.sapi_startup(&record);
  return api.sapi_module->startup(api.sapi_module) == SUCCESS;
}

bool ReadFile(const std::string& path, std::string& text, std::string& reason) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    reason = std::strerror(errno);
    return false;
  }
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      reason = std::strerror(errno);  // a folder of that name: "Is a directory"
      ::close(fd);
      return false;
    }
    if (got == 0 || text.size() >= kMaxIniBytes) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  ::close(fd);
  return true;
}

// Whether the first `length` bytes of `text` parse; the byte after them is replaced by a NUL
// for the parser and put back.
bool PrefixParses(std::string& text, size_t length) {
  const char kept = text[length];
  text[length] = '\0';
  errorRaised = false;
  const bool parsed = api.zend_parse_ini_string(text.data(), false, ZEND_INI_SCANNER_NORMAL,
                                                IgnoreEntry, nullptr) == SUCCESS;
  text[length] = kept;
  return parsed && !errorRaised;
}

// The 1-based line of the entry that breaks the file: the line after the longest run of
// leading lines that parses on its own. Lines end at LF (CR LF included), as the scanner
// counts them.
int FaultyLine(std::string text) {
  text.push_back('\0');  // room for the terminator of the whole text
  const size_t size = text.size() - 1;
  int line = 0, lastGood = 0;
  for (size_t end = 0; end < size;) {
    const size_t newline = text.find('\n', end);
    end = newline == std::string::npos || newline >= size ? size : newline + 1;
    ++line;
    if (PrefixParses(text, end)) lastGood = line;
  }
  return std::min(lastGood + 1, line);
}

std::string OneLine(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  for (char& c : text)
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  return text;
}

void Answer(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

int RunIniCheck(const std::string& libraryName, const std::string& iniPath) {
  std::string text, reason;
  if (!ReadFile(iniPath, text, reason)) {
    Answer(std::string(kIniCheckUnreadable) + "\t" + OneLine(reason));
    return 0;
  }
  const std::string loadError = BindEngine(libraryName);
  if (!loadError.empty()) {
    Answer(std::string(kIniCheckFailed) + "\t" + OneLine(loadError));
    return 1;
  }
  if (!StartBareEngine()) {
    Answer(std::string(kIniCheckFailed) + "\tthe PHP engine did not start");
    return 1;
  }
  *api.zend_error_cb = CatchError;

  // The file as the engine opens it at start-up, so that the message names it.
  zend_file_handle file;
  api.zend_stream_init_filename(&file, iniPath.c_str());
  errorRaised = false;
  const bool parsed = api.zend_parse_ini_file(&file, false, ZEND_INI_SCANNER_NORMAL, IgnoreEntry,
                                              nullptr) == SUCCESS;
  api.zend_destroy_file_handle(&file);
  if (parsed && !errorRaised) {
    Answer(kIniCheckGood);
  } else {
    const std::string message = OneLine(firstError.empty() ? "syntax error" : firstError);
    Answer(std::string(kIniCheckSyntax) + "\t" + std::to_string(FaultyLine(text)) + "\t" + message);
  }
  // Nothing is left to clean up that the end of the process does not take.
  ::_exit(0);
}

}  // namespace tarvo::web::php
