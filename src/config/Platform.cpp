/*
 * Works out facts about the system the program runs on and builds the texts and paths that tie it
 * into the desktop. The removable-device check goes from the file's real path to its mount, from
 * there to a device number, and from that to a directory in sysfs. AutostartEntry makes the entry
 * text that MenuDesktopEntry extends; AutostartEntryStarts looks for the same Exec line in an
 * existing file, so both rely on QuoteExecArgument giving identical text. The entry functions
 * return text and paths and leave writing to the caller, while InstallDesktopIcon copies files
 * itself.
 */
#include "config/Platform.h"

#include <dirent.h>
#include <dlfcn.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>

#include "config/Product.h"
#include "config/Secrets.h"
#include "config/TextFile.h"

namespace tarvo::config {
namespace {

constexpr std::size_t kMaxMountInfoBytes = 4 << 20;

// Mount points in mountinfo escape space, tab, newline and backslash as \ooo (octal).
std::string UnescapeMountPath(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Three more characters must follow the backslash; otherwise it is copied as it stands, as it
    // is before anything but octal digits.
    if (text[i] == '\\' && i + 3 < text.size()) {
      const auto octal = text.substr(i + 1, 3);
      if (octal.find_first_not_of("01234567") == std::string_view::npos) {
        // "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a space. The skip by 3 and the loop's own step
        // then pass the whole escape.
        out += static_cast<char>((octal[0] - '0') * 64 + (octal[1] - '0') * 8 + (octal[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// Compares whole path components, not characters: "/mnt/a" holds "/mnt/a/x" but not "/mnt/ab/x",
// which a plain prefix test would accept.
bool Contains(const std::filesystem::path& mountPoint, const std::filesystem::path& file) {
  auto m = mountPoint.begin();
  auto f = file.begin();
  for (; m != mountPoint.end(); ++m, ++f) {
    if (m->empty()) continue;  // a trailing '/' of the mount point
    if (f == file.end() || *m != *f) return false;
  }
  return true;
}

// "major:minor" of the mount that holds file: the longest mount point above it, the last one
// listed when mounts are stacked.
std::optional<std::string> DeviceOf(const std::filesystem::path& file,
                                    const std::filesystem::path& mountInfo) {
  std::error_code ec;
  const std::string text = ReadWholeFile(mountInfo, kMaxMountInfoBytes, ec);
  if (ec) return std::nullopt;
  std::optional<std::string> device;
  std::size_t bestDepth = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string id, parent, majorMinor, root, mountPoint;
    if (!(fields >> id >> parent >> majorMinor >> root >> mountPoint)) continue;
    const std::filesystem::path point(UnescapeMountPath(mountPoint));
    if (!Contains(point, file)) continue;
    // Depth counts components, the root included: "/" is 1, "/home" is 2, "/media/disk" is 3.
    const auto depth = static_cast<std::size_t>(std::distance(point.begin(), point.end()));
    // ">=" rather than ">" lets a later line of equal depth win, which picks the top one of
    // stacked mounts.
    if (!device || depth >= bestDepth) {
      device = majorMinor;
      bestDepth = depth;
    }
  }
  return device;
}

bool SaysRemovable(const std::filesystem::path& deviceDir) {
  std::error_code ec;
  const std::string flag = ReadWholeFile(deviceDir / "removable", 64, ec);
  // The flag's text ends with a newline, hence the trim. A directory without the file answers
  // false, so the caller can ask a partition and its parent alike.
  return !ec && TrimBlanks(flag) == "1";
}

}  // namespace

bool IsOnRemovableDevice(const std::filesystem::path& file, const std::filesystem::path& mountInfo,
                         const std::filesystem::path& sysRoot) {
  std::error_code ec;
  // Symbolic links must be resolved first, or the file would be matched to the mount holding the
  // link instead of the one holding the data.
  const auto real = std::filesystem::weakly_canonical(file, ec);
  if (ec) return false;
  const auto device = DeviceOf(real, mountInfo);
  if (!device) return false;
  // /sys/dev/block/M:m links to the device's directory; a partition's directory lies inside the
  // directory of its disk, which carries the "removable" flag.
  const auto deviceDir = std::filesystem::canonical(sysRoot / "dev" / "block" / *device, ec);
  if (ec) return false;
  if (SaysRemovable(deviceDir) || SaysRemovable(deviceDir.parent_path())) return true;
  // USB disks often report removable=0 although they can be unplugged.
  for (const auto& part : deviceDir)
    if (part.string().rfind("usb", 0) == 0) return true;
  return false;
}

std::string FolderProblem(const std::filesystem::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  // errno is read straight away, before another call can overwrite it.
  if (!dir) return std::strerror(errno);
  ::closedir(dir);
  return std::string();
}

bool TLSLibrariesLoadable() {
  for (const char* name : {"libcrypto.so.3", "libssl.so.3"}) {
    // RTLD_NOW resolves the symbols during the load, so a library that lacks one fails here and
    // not at its first use; RTLD_LOCAL keeps its symbols out of later lookups.
    void* library = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (!library) return false;
    dlclose(library);
  }
  return true;
}

std::filesystem::path AutostartEntryPath(const std::filesystem::path& exePath) {
  // FNV-1a (32 bits) of the folder's path: stable from run to run and between builds.
  uint32_t hash = 2166136261u;
  // The bytes are taken as unsigned: a signed char would sign-extend non-ASCII bytes and change
  // the hash. Only the folder counts, so two executables in one folder share an entry, and any
  // change to this computation leaves existing entries under names no longer looked for.
  for (const unsigned char c : exePath.parent_path().string()) {
    hash ^= c;
    hash *= 16777619u;
  }
  // Eight hex digits and the closing NUL.
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08x", hash);
  return UserConfigDir() / "autostart" / ("tarvo-pondrel-" + std::string(hex) + ".desktop");
}

std::filesystem::path SharedAutostartEntryPath() {
  return UserConfigDir() / "autostart" / "tarvo-pondrel.desktop";
}

namespace {

// A string value of a desktop entry: \\, \n, \t and \r escaped.
std::string EscapeEntryValue(std::string_view text) {
  std::string value;
  for (const char c : text) {
    switch (c) {
      case '\\':
        value += "\\\\";
        break;
      case '\n':
        value += "\\n";
        break;
      case '\t':
        value += "\\t";
        break;
      case '\r':
        value += "\\r";
        break;
      default:
        value += c;
    }
  }
  return value;
}

constexpr std::size_t kMaxEntryBytes = 64 * 1024;

}  // namespace

std::string QuoteExecArgument(std::string_view argument) {
  std::string quoted = "\"";
  for (const char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  // This layer must come last, since a reader of the entry undoes it first. A "$" becomes "\$"
  // above and "\\$" here; one backslash in the path ends as four.
  return EscapeEntryValue(quoted);
}

std::string AutostartEntry(const std::filesystem::path& exePath) {
  // The folder in Comment is escaped because a line break in its name would otherwise start a new
  // line of the entry.
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=" +
         std::string(kProductName) +
         "\n"
         "Comment=" +
         EscapeEntryValue("Starts " + std::string(kProductName) + " from " +
                          exePath.parent_path().string()) +
         "\n"
         "Exec=" +
         QuoteExecArgument(exePath.string()) +
         "\n"
         "Terminal=false\n"
         "Icon=" +
         std::string(kDesktopIconName) + "\n";
}

std::filesystem::path UserDataDir() {
  // An unset, empty or relative value is passed over, and the same holds for HOME below.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') return xdg;
  if (const char* home = std::getenv("HOME"); home && home[0] == '/')
    return std::filesystem::path(home) / ".local" / "share";
  // With no usable HOME, the parent of UserConfigDir() stands in for the home folder.
  return UserConfigDir().parent_path() / ".local" / "share";
}

std::filesystem::path MenuEntryPath() {
  return UserDataDir() / "applications" / "tarvo-pondrel.desktop";
}

std::string MenuDesktopEntry(const std::filesystem::path& exePath) {
  // AutostartEntry ends with a newline and has a single group, so the added key lands on its own
  // line inside that group.
  return AutostartEntry(exePath) + "Categories=Network;\n";
}

bool InstallDesktopIcon(const std::filesystem::path& appDir) {
  const auto from = appDir / "icons" / "hicolor";
  const auto to = UserDataDir() / "icons" / "hicolor";
  std::error_code ec;
  if (!std::filesystem::is_directory(from, ec)) return false;
  // The copy creates no missing parents of its target, so they are made first; folders that
  // already exist are no error.
  std::filesystem::create_directories(to, ec);
  if (ec) return false;
  std::filesystem::copy(
      from, to,
      std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing,
      ec);
  if (ec) return false;
  // Icon caches look at the theme folder's time to notice new icons.
  std::filesystem::last_write_time(to, std::filesystem::file_time_type::clock::now(), ec);
  // A failure to set the time is not reported, as the icons are in place by now. A copy that fails
  // midway returns false above but leaves the files copied so far.
  return true;
}

bool AutostartEntryStarts(const std::filesystem::path& entry,
                          const std::filesystem::path& exePath) {
  std::error_code ec;
  const std::string text = ReadWholeFile(entry, kMaxEntryBytes, ec);
  if (ec) return false;
  const std::string wanted = "Exec=" + QuoteExecArgument(exePath.string());
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // getline strips only the LF, so an entry saved with CR LF would otherwise never match.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The whole line must match byte for byte: the same program with an added argument or a
    // differently spelled path counts as not started.
    if (line == wanted) return true;
  }
  return false;
}

}  // namespace tarvo::config
