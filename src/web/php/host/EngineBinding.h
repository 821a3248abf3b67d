// The host's binding to one build of PHP's engine (see EngineBuild.h): the entry points looked
// up by name in the library, the start of the engine under its server API name, and the check
// that the library is the build this binding was written for. Nothing of libphp is linked: a
// missing library or entry point is a message, not a loader failure. Everything else in the
// host reaches the engine through Engine().
#pragma once

#include <string>

extern "C" {
#include "SAPI.h"
#include "php.h"
#include "php_ini.h"
#include "php_main.h"
#include "php_variables.h"
#include "zend_constants.h"
#include "zend_modules.h"
#include "zend_stream.h"
}

namespace tarvo::web::php {

// The engine's entry points and globals the host uses.
struct TEngineApi {
  void (*sapi_startup)(sapi_module_struct*);
  void (*sapi_shutdown)();
  zend_result (*php_module_startup)(sapi_module_struct*, zend_module_entry*);
  int (*php_module_shutdown_wrapper)(sapi_module_struct*);
  zend_result (*php_request_startup)();
  void (*php_request_shutdown)(void*);
  bool (*php_execute_script)(zend_file_handle*);
  void (*php_register_variable)(const char*, const char*, zval*);
  void (*zend_error)(int, const char*, ...);
  void (*php_info_print_table_start)();
  void (*php_info_print_table_row)(int, ...);
  void (*php_info_print_table_end)();
  int (*sapi_send_headers)();
  void (*zend_stream_init_filename)(zend_file_handle*, const char*);
  void (*zend_destroy_file_handle)(zend_file_handle*);
  zval* (*zend_get_constant_str)(const char*, size_t);
  void (*php_handle_aborted_connection)();
  decltype(&::_estrndup) copyString;  // the engine frees what it makes at request end
  // Settings: changing one for the request, reading one, and PHP's reader of .user.ini files
  // with the hash table it fills.
  decltype(&::zend_alter_ini_entry_chars) zend_alter_ini_entry_chars;
  decltype(&::zend_ini_long) zend_ini_long;
  decltype(&::zend_ini_string) zend_ini_string;
  decltype(&::php_parse_user_ini_file) php_parse_user_ini_file;
  decltype(&::config_zval_dtor) config_zval_dtor;
  decltype(&::_zend_hash_init) _zend_hash_init;
  decltype(&::zend_hash_destroy) zend_hash_destroy;
  // php.ini's reader, as the engine runs it on the file at start-up (php_init_config), and the
  // hook every engine error passes through (zend_error_cb).
  decltype(&::zend_parse_ini_file) zend_parse_ini_file;
  decltype(&::zend_parse_ini_string) zend_parse_ini_string;
  decltype(&::zend_error_cb) zend_error_cb;
  sapi_globals_struct* sapi_globals;  // the engine's SG()
  sapi_module_struct* sapi_module;    // the live copy of the module record
};

// The bound entry points, all null until BindEngine succeeded. The engine is one per process
// and its callbacks carry no context of ours, so this table is one per process too.
const TEngineApi& Engine();

// Loads `libraryName` (kept loaded for the life of the process) and looks up every entry point.
// Returns "" on success, otherwise "<library> not found" or "Unable to link <name> function".
std::string BindEngine(const std::string& libraryName);

// Starts the engine with `record`: sapi_startup copies it into the engine's sapi_module, whose
// startup callback must call php_module_startup. Once started, the engine calls itself
// `ownName` (php_sapi_name(), PHP_SAPI, phpinfo()), which must stay valid for the process's
// life. `iniEntries` (may be null) are ini lines the engine reads after every ini file; they
// too must stay valid. Returns false when the engine did not start.
bool StartEngineAs(sapi_module_struct& record, char* ownName, char* iniEntries);

// After a successful start: "" when the running engine is the build this binding was written
// for, otherwise the message of EngineBuildMismatch naming `libraryName`.
std::string CheckEngineBuild(const std::string& libraryName);

}  // namespace tarvo::web::php
