#include "web/php/host/EngineBinding.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>

#include "web/php/host/EngineBuild.h"

// The structures the host shares with the engine (sapi_module_struct, sapi_globals_struct,
// zend_file_handle, zend_string) are compiled from these headers: they must be those of the
// build the binding is written for. CheckEngineBuild makes the same demand of the library.
static_assert(PHP_MAJOR_VERSION == tarvo::web::php::kEngineMajor &&
                  PHP_MINOR_VERSION == tarvo::web::php::kEngineMinor &&
                  ZEND_MODULE_API_NO == tarvo::web::php::kEngineModuleApi,
              "the PHP headers are not those of PHP 8.2 (module API 20220829)");
#ifdef ZTS
#error "the PHP headers are those of a thread-safe build; the host needs the non-thread-safe one"
#endif

namespace tarvo::web::php {
namespace {

TEngineApi bound{};

template <typename T>
bool Link(void* library, const char* name, T& to, std::string& error) {
  void* symbol = ::dlsym(library, name);
  if (!symbol) {
    if (error.empty()) error = std::string("Unable to link ") + name + " function";
    return false;
  }
  to = reinterpret_cast<T>(symbol);
  return true;
}

// The name the engine starts under, for the opcode cache (see StartEngineAs).
char kCacheFriendlyName[] = "fpm-fcgi";

// Points PHP_SAPI at `name`. The string is made here, once, and flagged as the engine flags
// the strings it interns at start-up (interned, persistent, permanent), so the engine never
// counts references on it nor frees it; it lives as long as the process.
void RenameSapiConstant(const char* name) {
  zval* constant = bound.zend_get_constant_str("PHP_SAPI", sizeof("PHP_SAPI") - 1);
  if (!constant || Z_TYPE_P(constant) != IS_STRING) return;
  const size_t length = std::strlen(name);
  auto* text = static_cast<zend_string*>(std::calloc(1, _ZSTR_STRUCT_SIZE(length)));
  if (!text) return;
  GC_SET_REFCOUNT(text, 1);
  GC_TYPE_INFO(text) =
      GC_STRING | ((IS_STR_INTERNED | IS_STR_PERSISTENT | IS_STR_PERMANENT) << GC_FLAGS_SHIFT);
  ZSTR_LEN(text) = length;
  std::memcpy(ZSTR_VAL(text), name, length + 1);
  Z_STR_P(constant) = text;
}

long LongConstant(const char* name) {
  zval* constant = bound.zend_get_constant_str(name, std::strlen(name));
  return constant && Z_TYPE_P(constant) == IS_LONG ? static_cast<long>(Z_LVAL_P(constant)) : -1;
}

}  // namespace

const TEngineApi& Engine() { return bound; }

std::string BindEngine(const std::string& libraryName) {
  void* library = ::dlopen(libraryName.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (!library) return libraryName + " not found";
  std::string error;
  Link(library, "sapi_startup", bound.sapi_startup, error);
  Link(library, "sapi_shutdown", bound.sapi_shutdown, error);
  Link(library, "php_module_startup", bound.php_module_startup, error);
  Link(library, "php_module_shutdown_wrapper", bound.php_module_shutdown_wrapper, error);
  Link(library, "php_request_startup", bound.php_request_startup, error);
  Link(library, "php_request_shutdown", bound.php_request_shutdown, error);
  Link(library, "php_execute_script", bound.php_execute_script, error);
  Link(library, "php_register_variable", bound.php_register_variable, error);
  Link(library, "zend_error", bound.zend_error, error);
  Link(library, "php_info_print_table_start", bound.php_info_print_table_start, error);
  Link(library, "php_info_print_table_row", bound.php_info_print_table_row, error);
  Link(library, "php_info_print_table_end", bound.php_info_print_table_end, error);
  Link(library, "sapi_send_headers", bound.sapi_send_headers, error);
  Link(library, "zend_stream_init_filename", bound.zend_stream_init_filename, error);
  Link(library, "zend_destroy_file_handle", bound.zend_destroy_file_handle, error);
  Link(library, "zend_get_constant_str", bound.zend_get_constant_str, error);
  Link(library, "php_handle_aborted_connection", bound.php_handle_aborted_connection, error);
  Link(library, "_estrndup", bound.copyString, error);
  Link(library, "zend_alter_ini_entry_chars", bound.zend_alter_ini_entry_chars, error);
  Link(library, "zend_ini_long", bound.zend_ini_long, error);
  Link(library, "zend_ini_string", bound.zend_ini_string, error);
  Link(library, "php_parse_user_ini_file", bound.php_parse_user_ini_file, error);
  Link(library, "config_zval_dtor", bound.config_zval_dtor, error);
  Link(library, "_zend_hash_init", bound._zend_hash_init, error);
  Link(library, "zend_hash_destroy", bound.zend_hash_destroy, error);
  Link(library, "zend_parse_ini_file", bound.zend_parse_ini_file, error);
  Link(library, "zend_parse_ini_string", bound.zend_parse_ini_string, error);
  Link(library, "zend_error_cb", bound.zend_error_cb, error);
  Link(library, "sapi_globals", bound.sapi_globals, error);
  Link(library, "sapi_module", bound.sapi_module, error);
  return error;
}

// The opcode cache switches itself on only under a server API name it knows, and PHP 8.2 offers
// no setting or call that changes this: accel_startup (ext/opcache/ZendAccelerator.c), run once
// by php_module_startup when it starts the zend extensions, asks accel_find_sapi, which compares
// sapi_module.name with a fixed list (apache2handler, cgi-fcgi, fpm-fcgi, ...; "cli" and
// "phpdbg" only with opcache.enable_cli); under any other name it takes the cache out for the
// process, whatever php.ini says. So the engine starts under the FastCGI process manager's name,
// and takes ours as soon as it runs: in sapi_module.name for php_sapi_name() and phpinfo(), and
// in PHP_SAPI, which php_module_startup registered from the name it had then. The cache stays
// on, and every worker forked afterwards shares it.
bool StartEngineAs(sapi_module_struct& record, char* ownName, char* iniEntries) {
  record.name = kCacheFriendlyName;
  bound.sapi_startup(&record);
  // sapi_startup clears the record's ini entries; the engine's copy takes them.
  bound.sapi_module->ini_entries = iniEntries;
  const bool started = bound.sapi_module->startup(bound.sapi_module) == SUCCESS;
  bound.sapi_module->name = ownName;
  if (started) RenameSapiConstant(ownName);
  return started;
}

std::string CheckEngineBuild(const std::string& libraryName) {
  TEngineBuild build;
  build.VersionId = LongConstant("PHP_VERSION_ID");
  build.ThreadSafe = LongConstant("PHP_ZTS") != 0;
  build.Debug = LongConstant("PHP_DEBUG") != 0;
  return EngineBuildMismatch(libraryName, build);
}

}  // namespace tarvo::web::php
