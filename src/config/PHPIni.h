// Line editor of php.ini: replaces the lines of a few keys and leaves every other line, byte for
// byte, as it is. The PHP engine reads the file only when it starts, so what is written here
// takes effect at the next start of the program.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::config {

class TPHPIni {
 public:
  // Loads the file's lines. Throws std::runtime_error
  // "Cannot open file "<path>". <reason>" when it can't be read.
  explicit TPHPIni(std::filesystem::path path);
  // Writes the file once more, as SaveFile does. A destructor can't report: call SaveFile
  // first where a failure must be shown; a failure here is dropped.
  ~TPHPIni();
  TPHPIni(const TPHPIni&) = delete;
  TPHPIni& operator=(const TPHPIni&) = delete;

  // Replaces, in memory, every active line of the key name (in any section) by
  // name + "=" + value. A key that no line holds is not added. Comment lines (";" first),
  // other letter case and longer keys that start with name are left alone. The change is kept
  // and made again on the file as it is at the next SaveFile.
  void SetValue(std::string_view name, std::string_view value);
  // As SetValue, for the lines whose current value (the text after "=", as written) `replace`
  // accepts; the others stay as they are.
  void SetValueWhere(std::string_view name, std::string_view value,
                     const std::function<bool(std::string_view current)>& replace);
  // Writes all lines, each followed by CR LF, to a temporary file beside the path and renames it
  // over the path: a failed write leaves the old file whole. The lines are those of the file as
  // it is now, read again with the changes of SetValue made on them, so that what the user
  // mended by hand while the program ran stays (the lines loaded at first when the file can't be
  // read now). Throws std::runtime_error "Cannot create file "<path>". <reason>".
  void SaveFile();

  const std::filesystem::path& Path() const { return path_; }
  const std::vector<std::string>& Lines() const { return lines_; }

 private:
  // A change made by SetValue or SetValueWhere; the last one for each key is kept.
  struct TChange {
    std::string Name, Value;
    std::function<bool(std::string_view current)> Replace;
  };
  void Apply(const TChange& change);

  std::filesystem::path path_;
  std::vector<std::string> lines_;
  std::vector<TChange> changes_;
};

// The keys that follow the settings, set with SetValue (the caller then calls SaveFile):
// smtp_port := smtpPort, then sendmail_path := sendmailPath (skipped when it is empty).
void SetMailKeys(TPHPIni& ini, int smtpPort, std::string_view sendmailPath);
// upload_max_filesize and post_max_size := maxUploadMB followed by "M". memory_limit must be
// larger than post_max_size (PHP reads a form's whole body into memory) and leave room for the
// application itself: a line whose value is below MinimumMemoryLimitMB(maxUploadMB), or can't
// be read, becomes that many megabytes; a larger value, or -1 (no limit), stays as written.
void SetSizeKeys(TPHPIni& ini, int maxUploadMB);
// The settings the program relies on, as "key=value" lines for the engine to read after php.ini
// (winning over it) when php.ini can't be used: smtp_port, sendmail_path (when not empty),
// errors into the log (log_errors on, the engine's error_log left unset) and never into pages
// (display_errors off), upload_max_filesize, post_max_size and memory_limit as SetSizeKeys
// makes them.
std::string ProgramIniEntries(int smtpPort, std::string_view sendmailPath, int maxUploadMB);
// max(128, 2 * maxUploadMB + 64): the body, a copy of it, and the application.
long long MinimumMemoryLimitMB(int maxUploadMB);
// A php.ini size ("128M", "1G", "512K", "134217728", "-1", quoted or with a trailing comment) in
// bytes; -1 for no limit; nullopt when it can't be read.
std::optional<long long> ParseIniSize(std::string_view value);

}  // namespace tarvo::config
