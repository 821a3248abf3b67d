// Whole-file reads with a size limit, atomic whole-file writes, and the line rules shared by
// php.ini and the language files.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tarvo::config {

// The bytes of a regular file, at most maxBytes of them (a larger file fails with EFBIG).
// Anything but a regular file (a directory, a FIFO) fails at once, without blocking.
std::string ReadWholeFile(const std::filesystem::path& path, std::size_t maxBytes,
                          std::error_code& ec);

// Writes bytes to a temporary file beside path and renames it over path, so readers see the
// old file or the new one, never a part. An existing file keeps its permission bits; a new one
// gets newFileMode. On failure the temporary file is removed and the old file is untouched.
// A symbolic link is followed: its target is replaced and the link stays. A file the caller may
// not write fails (EACCES, EROFS) instead of being replaced.
std::error_code WriteFileAtomic(const std::filesystem::path& path, std::string_view bytes,
                                mode_t newFileMode);

// Like WriteFileAtomic, but never replaces an existing file: fails with EEXIST instead.
std::error_code CreateFileAtomic(const std::filesystem::path& path, std::string_view bytes,
                                 mode_t mode);

// Splits text into lines at CR LF, a single CR and a single LF; a NUL ends the text. A line end
// after the last line adds no empty line.
std::vector<std::string> SplitLines(std::string_view text);

// Blanks and control characters: every byte up to and including the space.
inline bool IsBlankOrControl(char c) { return static_cast<unsigned char>(c) <= ' '; }
std::string_view TrimBlanks(std::string_view text);
std::string_view TrimLeftBlanks(std::string_view text);

}  // namespace tarvo::config
