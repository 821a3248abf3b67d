// What this server takes from the .htaccess files that applications ship: which places are
// closed to visitors, and the script that answers paths naming no file (the "front
// controller"). Everything else such a file says is listed as ignored, for the log.
//
// Understood, in Apache's own forms:
//  - access: "Require all denied" / "Require all granted"; "Deny from all" and "Allow from all"
//    with their "Order" line (Apache 2.2's mod_access_compat); either at the top of the file
//    (the folder and everything below it) or inside <Files name-or-wildcard>, <Files ~ regex>
//    and <FilesMatch regex> (the files of that name here and below);
//  - the front controller: mod_dir's "FallbackResource /path/script.php", and mod_rewrite's
//    idiom: "RewriteEngine On", conditions "%{REQUEST_FILENAME} !-f" and/or "!-d", then a
//    "RewriteRule" whose target is a .php script (its "$1", query and flags left aside),
//    relative targets resolved against "RewriteBase" or the file's own folder;
//  - <IfModule> sections are read as if the module were there (the forms for Apache 2.2 and
//    2.4 that applications ship side by side say the same thing), and rewrite rules whose
//    target is "-" change nothing here.
#pragma once

#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::web {

enum class TAccess { kUnset, kDenied, kGranted };

// A <Files>, <Files ~> or <FilesMatch> section that sets access.
struct THtFilesRule {
  bool IsRegex = false;
  std::string Pattern;  // a wildcard (fnmatch) for <Files>, otherwise a regular expression
  std::regex Regex;     // compiled Pattern when IsRegex
  TAccess Access = TAccess::kUnset;
  // Whether the rule names `fileName` (a last path segment): the wildcard matches it whole,
  // the expression anywhere in it, as Apache has it.
  bool Matches(const std::string& fileName) const;
};

struct THtAccess {
  TAccess FolderAccess = TAccess::kUnset;  // for the folder and everything below it
  std::vector<THtFilesRule> Files;         // in file order
  // URL path of the front-controller script, beginning with '/'; empty when none.
  std::string FrontController;
  // The directives and sections this server does not apply, each named once, in file order
  // ("Options", "Header", "<Limit>", ...).
  std::vector<std::string> Ignored;
};

// Reads the text of the .htaccess file of the folder whose URL path is `folderUrl` (beginning
// and ending with '/'; "/" for the document root).
THtAccess ParseHtAccess(std::string_view text, const std::string& folderUrl);

}  // namespace tarvo::web
