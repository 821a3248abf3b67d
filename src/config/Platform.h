// What the settings store asks of the desktop system: the device the executable lies on, the
// TLS libraries, and the XDG autostart entry that starts the program at log-on.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tarvo::config {

// True when the file system holding file lies on a removable block device: the device (or the
// disk a partition belongs to) says so in sysfs, or it hangs off a USB bus. The mount is found
// in mountInfo (format of /proc/self/mountinfo). False when it can't be worked out.
bool IsOnRemovableDevice(const std::filesystem::path& file,
                         const std::filesystem::path& mountInfo = "/proc/self/mountinfo",
                         const std::filesystem::path& sysRoot = "/sys");

// Why `folder` can't be listed ("No such file or directory", "Not a directory", "Permission
// denied"); empty when it is a folder that can be read.
std::string FolderProblem(const std::filesystem::path& folder);

// Loads and at once unloads the OpenSSL libraries the TLS layer links (libcrypto.so.3, then
// libssl.so.3); true when both load.
bool TLSLibrariesLoadable();

// The autostart entry of the copy whose executable is exePath (the freedesktop.org autostart
// rules): <UserConfigDir>/autostart/tarvo-pondrel-<hash>.desktop, where <hash> is eight hex
// digits of the executable's folder, so that each copy has an entry of its own.
std::filesystem::path AutostartEntryPath(const std::filesystem::path& exePath);

// <UserConfigDir>/autostart/tarvo-pondrel.desktop: the one name every copy used before.
std::filesystem::path SharedAutostartEntryPath();

// The desktop entry that starts exePath at log-on, with the program's icon; its Comment names
// the folder.
std::string AutostartEntry(const std::filesystem::path& exePath);

// True when the desktop entry at `entry` exists and starts exePath (its Exec key is the one
// AutostartEntry writes for it).
bool AutostartEntryStarts(const std::filesystem::path& entry,
                          const std::filesystem::path& exePath);

// The name of the installed icon, the desktop entries' Icon key.
inline constexpr const char* kDesktopIconName = "tarvo-pondrel";

// $XDG_DATA_HOME, else ~/.local/share.
std::filesystem::path UserDataDir();

// <UserDataDir>/applications/tarvo-pondrel.desktop: the entry of the desktop's program menu.
std::filesystem::path MenuEntryPath();

// The menu entry that starts exePath: the autostart entry, filed under Network.
std::string MenuDesktopEntry(const std::filesystem::path& exePath);

// Copies the icon files beside the executable (<appDir>/icons/hicolor/...) into the user's
// icon theme folder, <UserDataDir>/icons/hicolor/..., replacing files of the same name, and
// touches the theme folder so that desktops read it again. False when there was nothing to copy
// or a copy failed.
bool InstallDesktopIcon(const std::filesystem::path& appDir);

// One argument of an Exec key, quoted by the freedesktop.org desktop entry rules:
// in double quotes with ", `, $ and \ escaped by a backslash and % doubled; then the escapes of
// a string value (\\, \n, \t, \r) applied on top.
std::string QuoteExecArgument(std::string_view argument);

}  // namespace tarvo::config
