/*
 * Turns a file name or a bare extension into a content type by binary search in a table fixed at
 * compile time. The file lookup only cuts the extension out of the name and hands it to the
 * extension lookup, which lower-cases it into a small stack buffer and searches. Every miss, from
 * a missing extension to an unlisted one, ends in the same fallback type. The returned views point
 * at string literals, so they stay valid after the argument is gone, and nothing here is changed
 * at run time.
 */
#include "web/MimeTypes.h"

#include <algorithm>
#include <array>
#include <string>

#include "config/AsciiCase.h"

namespace tarvo::web {
namespace {

// Both views refer to literals, which lets the whole table be constexpr.
struct TMimeEntry {
  std::string_view extension;  // lower case, without the dot
  std::string_view type;
};

// Sorted by extension for a binary search. Text types carry no charset: the files'
// encoding is not known here, and a page may declare its own.
constexpr std::array kMimeTable{
    TMimeEntry{"7z", "application/x-7z-compressed"},
    TMimeEntry{"aac", "audio/aac"},
    TMimeEntry{"apng", "image/apng"},
    TMimeEntry{"avi", "video/x-msvideo"},
    TMimeEntry{"avif", "image/avif"},
    TMimeEntry{"bin", "application/octet-stream"},
    TMimeEntry{"bmp", "image/bmp"},
    TMimeEntry{"css", "text/css"},
    TMimeEntry{"csv", "text/csv"},
    TMimeEntry{"doc", "application/msword"},
    TMimeEntry{"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    TMimeEntry{"eot", "application/vnd.ms-fontobject"},
    TMimeEntry{"flac", "audio/flac"},
    TMimeEntry{"gif", "image/gif"},
    TMimeEntry{"gz", "application/gzip"},
    TMimeEntry{"htm", "text/html"},
    TMimeEntry{"html", "text/html"},
    TMimeEntry{"ico", "image/x-icon"},
    TMimeEntry{"ics", "text/calendar"},
    TMimeEntry{"jpeg", "image/jpeg"},
    TMimeEntry{"jpg", "image/jpeg"},
    TMimeEntry{"js", "text/javascript"},
    TMimeEntry{"json", "application/json"},
    TMimeEntry{"jsonld", "application/ld+json"},
    TMimeEntry{"m4a", "audio/mp4"},
    TMimeEntry{"manifest", "text/cache-manifest"},
    TMimeEntry{"map", "application/json"},
    TMimeEntry{"md", "text/markdown"},
    TMimeEntry{"mid", "audio/midi"},
    TMimeEntry{"midi", "audio/midi"},
    TMimeEntry{"mjs", "text/javascript"},
    TMimeEntry{"mov", "video/quicktime"},
    TMimeEntry{"mp3", "audio/mpeg"},
    TMimeEntry{"mp4", "video/mp4"},
    TMimeEntry{"mpeg", "video/mpeg"},
    TMimeEntry{"oga", "audio/ogg"},
    TMimeEntry{"ogg", "audio/ogg"},
    TMimeEntry{"ogv", "video/ogg"},
    TMimeEntry{"otf", "font/otf"},
    TMimeEntry{"pdf", "application/pdf"},
    TMimeEntry{"png", "image/png"},
    TMimeEntry{"ppt", "application/vnd.ms-powerpoint"},
    TMimeEntry{"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    TMimeEntry{"rar", "application/vnd.rar"},
    TMimeEntry{"rss", "application/rss+xml"},
    TMimeEntry{"rtf", "application/rtf"},
    TMimeEntry{"svg", "image/svg+xml"},
    TMimeEntry{"svgz", "image/svg+xml"},
    TMimeEntry{"tar", "application/x-tar"},
    TMimeEntry{"tif", "image/tiff"},
    TMimeEntry{"tiff", "image/tiff"},
    TMimeEntry{"ttf", "font/ttf"},
    TMimeEntry{"txt", "text/plain"},
    TMimeEntry{"wasm", "application/wasm"},
    TMimeEntry{"wav", "audio/wav"},
    TMimeEntry{"weba", "audio/webm"},
    TMimeEntry{"webm", "video/webm"},
    TMimeEntry{"webmanifest", "application/manifest+json"},
    TMimeEntry{"webp", "image/webp"},
    TMimeEntry{"woff", "font/woff"},
    TMimeEntry{"woff2", "font/woff2"},
    TMimeEntry{"xhtml", "application/xhtml+xml"},
    TMimeEntry{"xls", "application/vnd.ms-excel"},
    TMimeEntry{"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    TMimeEntry{"xml", "application/xml"},
    TMimeEntry{"xsl", "application/xml"},
    TMimeEntry{"zip", "application/zip"},
};

constexpr std::string_view kUnknownType = "application/octet-stream";

// The comparison is strict, so a duplicate extension fails the build just as a misplaced one does.
// Order is by character code: digits come before letters ("mp4" before "mpeg") and a prefix before
// the longer word ("woff" before "woff2").
constexpr bool TableIsSorted() {
  for (std::size_t i = 1; i < kMimeTable.size(); ++i)
    if (!(kMimeTable[i - 1].extension < kMimeTable[i].extension)) return false;
  return true;
}
static_assert(TableIsSorted(), "kMimeTable must stay sorted for the binary search");

}  // namespace

std::string_view MimeTypeForExtension(std::string_view extension) {
  // Only one dot is dropped: ".css" finds "css", but "..css" is looked up as ".css" and gets the
  // fallback.
  if (!extension.empty() && extension.front() == '.') extension.remove_prefix(1);
  // Longest entry is "webmanifest"; anything longer can't match.
  if (extension.empty() || extension.size() > 16) return kUnknownType;
  // The length check above keeps the copy within these 16 bytes. No terminator is written, so the
  // key must carry its length.
  char lower[16];
  std::transform(extension.begin(), extension.end(), lower, config::AsciiLower);
  const std::string_view key(lower, extension.size());
  const auto it =
      std::lower_bound(kMimeTable.begin(), kMimeTable.end(), key,
                       [](const TMimeEntry& e, std::string_view k) { return e.extension < k; });
  // lower_bound gives the first entry not less than the key, which need not be equal: "jp" lands
  // on "jpeg", and "zzz" on the end. Both tests are needed, the end test first.
  if (it != kMimeTable.end() && it->extension == key) return it->type;
  return kUnknownType;
}

// The last dot counts, so "a.tar.gz" is looked up as "gz". A leading dot counts too: a file named
// ".css" gets text/css, where std::filesystem's extension() would be empty.
std::string_view MimeTypeForFile(const std::filesystem::path& path) {
  const std::string& name = path.native();
  const auto slash = name.find_last_of('/');
  const auto dot = name.find_last_of('.');
  // A dot before the last slash belongs to a folder: in "/v1.js/readme" it must not make the file
  // a script. A name ending in a dot passes here with an empty extension, which also gives the
  // fallback.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return kUnknownType;
  return MimeTypeForExtension(std::string_view(name).substr(dot + 1));
}

}  // namespace tarvo::web
