// The MIME table: content type by file extension.
#pragma once

#include <filesystem>
#include <string_view>

namespace tarvo::web {

// Content type for a file extension given with or without its leading dot, compared
// without case. An unknown or empty extension gives "application/octet-stream".
std::string_view MimeTypeForExtension(std::string_view extension);

// Content type for the extension of the file name of `path`.
std::string_view MimeTypeForFile(const std::filesystem::path& path);

}  // namespace tarvo::web
