// Where a request path lands below the document root: the one path normaliser of the tree,
// the two checks that keep a request inside the root, and the walk that finds a script with
// path info after its name ("/dir/script.php/more/path") or a folder.
#pragma once

#include <string>
#include <string_view>

namespace tarvo::web {

// Makes `path` absolute (against the working directory) and resolves it on its text alone:
// empty and "." segments are dropped, ".." removes the segment before it (never above "/").
// The result has no trailing '/' (but "/" itself). Does not ask the file system and follows
// no links.
std::string NormalisePath(std::string_view path);

// First safety check: DocRoot + Document, normalised, must begin with DocRoot.
bool InsideRoot(std::string_view docRoot, std::string_view document);
// Second safety check: DocRoot + ScriptPath, normalised, must begin with DocRoot + '/'.
bool StrictlyBelowRoot(std::string_view docRoot, std::string_view scriptPath);

// What a request path below the root names.
struct TDocumentTarget {
  enum class TKind { kMissing, kFile, kFolder };
  TKind Kind = TKind::kMissing;
  // The file or folder, relative to the root: begins with '/', normalised, no trailing '/'.
  // For a path that names nothing: the whole request path in that form.
  std::string Path;
  // What follows a script's name, beginning with '/' (a trailing '/' of the request kept);
  // empty when the request names the file itself. Only a ".php" file takes path info.
  std::string PathInfo;
};

// Resolves `document` (a request path that passed both checks) against the file system. The
// path is normalised first, so every file it can name lies below the root; then the first
// segment that is a regular ".php" file ends the script's name.
TDocumentTarget FindDocument(std::string_view docRoot, std::string_view document);

// The file extension of a path's last segment, lower case, dot included ("" when none).
std::string LowerExtension(std::string_view path);

}  // namespace tarvo::web
