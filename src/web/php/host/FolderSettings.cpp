#include "web/php/host/FolderSettings.h"

#include <chrono>
#include <cstring>
#include <unordered_map>
#include <utility>

#include "web/php/host/EngineBinding.h"

namespace tarvo::web::php {
namespace {

const TEngineApi& api = Engine();

using Clock = std::chrono::steady_clock;
using TSettings = std::vector<std::pair<std::string, std::string>>;

// One folder's .user.ini as the engine's reader took it; an empty one when the folder has none.
struct TUserIni {
  Clock::time_point ReadAt;
  std::string FileName;  // the user_ini.filename it was read under
  TSettings Values;      // its settings, in the file's order
  // Names that set nothing: arrays ("name[] = ...") and the engine's [PATH=...] sections.
  std::vector<std::string> Unusable;
};

// Folders whose .user.ini a worker keeps at most; beyond, the cache starts again.
constexpr size_t kMaxCachedFolders = 1000;

// The worker's files by folder, and the current request's work. They live here rather than in
// the frames that call the engine: an engine error leaves by longjmp, which must skip no
// destructor, so those frames hold plain data and references only.
std::unordered_map<std::string, TUserIni> cache;
std::vector<std::string> folders;  // this request's, from the root down
TSettings merged;                  // what applies: each name once, the last value given
std::unordered_map<std::string, size_t> mergedAt;  // a name's place in `merged`
HashTable parsed;  // one file as the engine's reader fills it (persistent)

void NoteRefused(std::vector<std::string>& refused, const std::string& name) noexcept {
  try {
    const std::string kept = name.substr(0, kMaxSettingNameBytes);
    if (refused.size() >= kMaxRefusedSettings) return;
    for (const std::string& earlier : refused)
      if (earlier == kept) return;
    refused.push_back(kept);
  } catch (...) {
  }
}

// The folders whose .user.ini files apply to `scriptFile`: from `root` down to the script's
// folder when the script lies below the root, otherwise the script's folder alone, as PHP's
// manual describes the CGI server's search.
void FindFolders(std::string root, const std::string& scriptFile) {
  std::string script;
  for (const char c : scriptFile)  // a root given with a trailing slash doubles it
    if (c != '/' || script.empty() || script.back() != '/') script += c;
  const size_t slash = script.rfind('/');
  if (slash == std::string::npos) return;
  const std::string folder = slash == 0 ? "/" : script.substr(0, slash);
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  const std::string prefix = root == "/" ? root : root + "/";
  if (root.empty() || (folder != root && folder.compare(0, prefix.size(), prefix) != 0)) {
    folders.push_back(folder);
    return;
  }
  folders.push_back(root);
  for (size_t at = prefix.size(); at < folder.size();) {
    size_t end = folder.find('/', at);
    if (end == std::string::npos) end = folder.size();
    folders.push_back(folder.substr(0, end));
    at = end + 1;
  }
}

// Adds `settings` to `merged`: a name given again takes the later value, in its first place.
void Merge(const TSettings& settings) {
  for (const auto& [name, value] : settings) {
    const auto [at, added] = mergedAt.emplace(name, merged.size());
    if (added)
      merged.emplace_back(name, value);
    else
      merged[at->second].second = value;
  }
}

// Starts the request's work: its folders, when .user.ini files are read at all.
bool Plan(const TPhpRequest& request, const char* fileName) noexcept {
  try {
    folders.clear();
    merged.clear();
    mergedAt.clear();
    if (fileName && *fileName) FindFolders(request.DocumentRoot, request.ScriptFile);
    return true;
  } catch (...) {
    return false;
  }
}

// Whether `folder`'s file is in the cache and younger than `ttl` seconds, the time PHP's CGI
// server keeps one (user_ini.cache_ttl; 0: read for every request).
bool Fresh(const std::string& folder, const char* fileName, long ttl) noexcept {
  const auto found = cache.find(folder);
  return found != cache.end() && found->second.FileName == fileName &&
         Clock::now() - found->second.ReadAt < std::chrono::seconds(ttl);
}

// Reads `folder`'s file into `parsed` with the engine's own reader (php_parse_user_ini_file);
// nothing, but an empty table, when there is no such file or it does not fit a path.
void ReadWithEngine(const char* folder, const char* fileName) {
  api._zend_hash_init(&parsed, 8, api.config_zval_dtor, 1);
  if (std::strlen(folder) + 1 + std::strlen(fileName) >= MAXPATHLEN) return;
  api.php_parse_user_ini_file(folder, fileName, &parsed);
}

// Takes what the engine read for `folder` into the cache (`parsed` is destroyed after this).
void Keep(const std::string& folder, const char* fileName) noexcept {
  try {
    if (cache.size() >= kMaxCachedFolders && !cache.count(folder)) cache.clear();
    TUserIni& file = cache[folder];
    file = TUserIni{Clock::now(), fileName, {}, {}};
    zend_string* name;
    zval* value;
    ZEND_HASH_FOREACH_STR_KEY_VAL(&parsed, name, value) {
      if (!name) continue;
      if (Z_TYPE_P(value) == IS_STRING)
        file.Values.emplace_back(std::string(ZSTR_VAL(name), ZSTR_LEN(name)),
                                 std::string(Z_STRVAL_P(value), Z_STRLEN_P(value)));
      else
        file.Unusable.emplace_back(ZSTR_VAL(name), ZSTR_LEN(name));
    }
    ZEND_HASH_FOREACH_END();
  } catch (...) {
    cache.erase(folder);
  }
}

// Adds `folder`'s cached file to `merged`; its unusable names are refused.
void MergeUserIni(const std::string& folder, std::vector<std::string>& refused) noexcept {
  try {
    const auto found = cache.find(folder);
    if (found == cache.end()) return;
    Merge(found->second.Values);
    for (const std::string& name : found->second.Unusable) NoteRefused(refused, name);
  } catch (...) {
  }
}

void MergeHtaccess(const TPhpRequest& request) noexcept {
  try {
    Merge(request.HtaccessSettings);
  } catch (...) {
  }
}

// Changes one setting for the request as Apache's module applies a php_value (apply_config in
// sapi/apache2handler) and the CGI server a .user.ini (php_ini_activate_config): as a setting
// of a folder, so that settings only php.ini may change are refused. The engine only looks the
// name up, so it is made here on the stack, flagged interned so that nothing counts references
// on it.
bool Alter(const std::string& name, const std::string& value) {
  if (name.empty() || name.size() > kMaxSettingNameBytes) return false;
  alignas(zend_string) char space[_ZSTR_STRUCT_SIZE(kMaxSettingNameBytes)];
  auto* key = reinterpret_cast<zend_string*>(space);
  GC_SET_REFCOUNT(key, 1);
  GC_TYPE_INFO(key) = GC_STRING | (IS_STR_INTERNED << GC_FLAGS_SHIFT);
  ZSTR_H(key) = 0;
  ZSTR_LEN(key) = name.size();
  std::memcpy(ZSTR_VAL(key), name.data(), name.size());
  ZSTR_VAL(key)[name.size()] = '\0';
  return api.zend_alter_ini_entry_chars(key, value.data(), value.size(), PHP_INI_PERDIR,
                                        PHP_INI_STAGE_HTACCESS) == SUCCESS;
}

}  // namespace

// Only plain data and references in this frame (see above). The order: php.ini, then the
// .user.ini files from the root down, then the .htaccess settings. php-fpm knows no .htaccess
// and Apache's module no .user.ini; here a name both give takes the .htaccess value, as a
// php_value wins over every file PHP reads itself under Apache.
void ApplyFolderSettings(const TPhpRequest& request, std::vector<std::string>& refused) noexcept {
  const char* fileName =
      api.zend_ini_string("user_ini.filename", sizeof "user_ini.filename" - 1, 0);
  const long ttl = static_cast<long>(
      api.zend_ini_long("user_ini.cache_ttl", sizeof "user_ini.cache_ttl" - 1, 0));
  if (!Plan(request, fileName)) return;
  for (size_t i = 0; i < folders.size(); ++i) {
    if (!Fresh(folders[i], fileName, ttl)) {
      ReadWithEngine(folders[i].c_str(), fileName);
      Keep(folders[i], fileName);
      api.zend_hash_destroy(&parsed);
    }
    MergeUserIni(folders[i], refused);
  }
  MergeHtaccess(request);
  for (size_t i = 0; i < merged.size(); ++i)
    if (!Alter(merged[i].first, merged[i].second)) NoteRefused(refused, merged[i].first);
}

}  // namespace tarvo::web::php
