// The SAPI module of this system, in the engine's own interface. The engine is reached through
// the binding (EngineBinding.h), which also starts it under our name.
//
// The engine unwinds errors with longjmp (zend_bailout): the callbacks below are plain
// functions that hold no C++ objects with destructors and never throw.
#include "web/php/host/PhpEngine.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <new>

#include "web/php/PhpVariableNames.h"
#include "web/php/host/EngineBinding.h"
#include "web/php/host/FolderSettings.h"

namespace tarvo::web::php {
namespace {

const TEngineApi& api = Engine();

// What the callbacks work on while a script runs; SG(server_context) points here.
struct TRequestState {
  const TPhpRequest* Request;
  TPhpResponse* Response;  // status and header lines as the engine gives them
  TSpool* Output;          // output not yet sent to the server
  int Channel;             // to the server, for the parts of a script that flushes
  pid_t Worker;            // the worker process; a process the script forked has another pid
  uint64_t BodyPos;
  bool Streaming;       // the script flushed: output goes to the server as it comes
  bool OutputLost;      // over kMaxOutputBytes before any flush
  bool OutputFailed;    // the output's temporary file could not be written
  bool ChannelBroken;   // the server is gone; the rest of the output is dropped
  bool ClientGone;      // the server said the client is gone; the output is dropped
  size_t LogLinesSent;  // with parts already sent
};
TRequestState state{};

TRequestState* Current() {
  return api.sapi_globals ? static_cast<TRequestState*>(api.sapi_globals->server_context) : nullptr;
}

// Whether output may go anywhere from this process. A script that forks (pcntl_fork) leaves a
// second process in the middle of the request, with the worker's channel and the output
// collected so far (possibly in a file shared with the worker): only the worker answers, and
// the other process's output is dropped.
bool IsWorker(const TRequestState& s) { return ::getpid() == s.Worker; }

char kSapiName[] = "php4Indy";
char kPrettyName[] = "PHP for Indy";
std::string iniPathText;  // php_ini_path_override points into it for the whole run
std::string iniEntriesText;  // ini_entries points into it for the whole run

// php.ini's opcache.jit line as an ini entry ("" when it has none). The distribution's files
// of its configuration folder, read after php.ini, switch the JIT compiler off (Debian's
// 10-opcache.ini: opcache.jit=off); the engine reads a SAPI's ini entries after all files, so
// the value php.ini gives wins again.
std::string JitEntry(const std::string& iniPath) {
  std::ifstream in(iniPath);
  std::string line, entry;
  const std::string key = "opcache.jit";
  while (std::getline(in, line)) {
    const size_t at = line.find_first_not_of(" \t");
    if (at == std::string::npos || line.compare(at, key.size(), key) != 0) continue;
    const size_t equals = line.find_first_not_of(" \t", at + key.size());
    if (equals == std::string::npos || line[equals] != '=') continue;  // opcache.jit_buffer_size
    std::string value = line.substr(equals + 1, line.find(';', equals) - equals - 1);
    value.erase(0, value.find_first_not_of(" \t"));
    value.erase(value.find_last_not_of(" \t\r") + 1);
    entry = value.empty() ? "" : key + "=" + value + "\n";
  }
  return entry;
}

// --- module entry ("idPHPRunner") ---

zend_result ModuleStartup(int /*type*/, int /*moduleNumber*/) { return SUCCESS; }

void ModuleInfo(zend_module_entry* /*module*/) {
  const TRequestState* s = Current();
  api.php_info_print_table_start();
  api.php_info_print_table_row(2, "SAPI module version", "idPHPRunner Nov 2003");
  api.php_info_print_table_row(2, "Home page", "https://www.tarvo.org/");
  for (const char* name : ServerVariableNames) {
    const char* value = "";
    for (size_t i = 0; s && s->Request && i < s->Request->Variables.size() && !*value; ++i)
      if (s->Request->Variables[i].first == name) value = s->Request->Variables[i].second.c_str();
    api.php_info_print_table_row(2, name, value);
  }
  api.php_info_print_table_end();
}

zend_module_entry moduleEntry = {
    STANDARD_MODULE_HEADER,
    "idPHPRunner",
    nullptr,  // no functions
    ModuleStartup,
    nullptr,
    nullptr,
    nullptr,
    ModuleInfo,
    "5.0.3",
    STANDARD_MODULE_PROPERTIES,
};

// --- SAPI callbacks ---

int SapiStartup(sapi_module_struct* module) {
  return api.php_module_startup(module, &moduleEntry) == SUCCESS ? SUCCESS : FAILURE;
}

// The engine calls this inside php_request_startup (sapi_activate), once it has taken the
// request: the settings of the script's folders apply from here on, before the engine starts
// the output buffer, takes the form fields and uploads, and runs the script. This is where the
// CGI server applies its .user.ini files (sapi_cgi_activate). So the folders' post_max_size,
// upload_max_filesize and max_file_uploads govern a multipart/form-data body, which the engine
// reads later; any other body has been read just before, under php.ini's post_max_size, as
// under php-fpm.
int SapiActivate() {
  TRequestState* s = Current();
  if (s && s->Request && IsWorker(*s))
    ApplyFolderSettings(*s->Request, s->Response->RefusedSettings);
  return SUCCESS;
}

int SapiDeactivate() { return SUCCESS; }

// Once a script has flushed, its output is held only up to this much before it goes on.
constexpr size_t kPartBytes = 64 * 1024;

// Sends the output held so far, with the status and header lines, as a part of the answer.
void SendPart(TRequestState& s) {
  s.Response->Final = false;
  s.Response->ResponseCode = api.sapi_globals->sapi_headers.http_response_code;
  try {
    SendResponse(s.Channel, *s.Response, *s.Output);
    *s.Output = TSpool();
  } catch (...) {
    s.ChannelBroken = true;  // the server gave up on this request; nothing more to send
  }
  s.Response->Final = true;
  s.LogLinesSent += s.Response->LogLines.size();
  s.Response->LogLines.clear();
  s.Response->LogLinesDropped = 0;
  s.Response->RefusedSettings.clear();
}

// PHP's error log (log_errors), when php.ini names no error_log file: php_log_err_with_severity
// hands each line here, "PHP Warning:  ... in <file> on line <n>". The lines travel to the
// server with the answer, a bounded number a request; outside a request (engine start-up) they
// go to the host's standard error.
void LogMessage(const char* message, int /*syslogType*/) {
  if (!message) return;
  TRequestState* s = Current();
  if (!s) {
    std::fprintf(stderr, "tarvo-php-host: %s\n", message);
    return;
  }
  if (s->LogLinesSent + s->Response->LogLines.size() >= kMaxLogLines) {
    ++s->Response->LogLinesDropped;
    return;
  }
  try {
    s->Response->LogLines.emplace_back(message, ::strnlen(message, kMaxLogLineBytes));
  } catch (...) {
    ++s->Response->LogLinesDropped;
  }
}

// Once the script has flushed, the server may say that the client is gone (a frame on the
// channel while the request runs; see TellClientGone). Then, as in a server whose write to the
// client failed (php_handle_aborted_connection): connection_aborted() becomes true, output is
// switched off, and the script ends here unless it asked ignore_user_abort. The engine's
// bailout leaves this function by longjmp: nothing with a destructor may live in the caller's
// frame at this point.
bool ClientLeft(TRequestState& s) {
  if (s.ClientGone) return true;
  if (!s.Streaming || !ChannelHasPending(s.Channel)) return false;
  s.ClientGone = true;
  api.php_handle_aborted_connection();
  return true;
}

// SAPIs only have unbuffered writes: PHP's output layer buffers and calls this on flush.
// Output waits here for the end of the script (so the answer can carry its length), unless
// the script has flushed. Large output goes to a private temporary file (TSpool).
size_t UbWrite(const char* str, size_t length) {
  TRequestState* s = Current();
  if (!s) return 0;
  if (!IsWorker(*s) || ClientLeft(*s)) return length;
  if (s->OutputLost || s->OutputFailed || s->ChannelBroken) return length;
  if (!s->Streaming && s->Output->size() + length > kMaxOutputBytes) {
    s->OutputLost = true;
    return length;
  }
  try {
    s->Output->append(str, length);
  } catch (...) {
    s->OutputFailed = true;
    return length;
  }
  if (s->Streaming && s->Output->size() >= kPartBytes) SendPart(*s);
  return length;
}

// flush(), and every output after ob_implicit_flush(): what the script wrote so far goes to
// the client now, the header first (as PHP's built-in web server does in its flush).
void SapiFlush(void* /*serverContext*/) {
  TRequestState* s = Current();
  if (!s || !IsWorker(*s) || s->OutputLost || s->OutputFailed || s->ChannelBroken) return;
  if (ClientLeft(*s)) return;
  sapi_globals_struct* sg = api.sapi_globals;
  if (!sg->headers_sent) {
    api.sapi_send_headers();
    sg->headers_sent = 1;
  }
  // The first part carries the header even without output; later ones need output.
  if (s->Streaming && s->Output->empty()) return;
  s->Streaming = true;
  SendPart(*s);
}

int HeaderHandler(sapi_header_struct*, sapi_header_op_enum, sapi_headers_struct*) {
  return SAPI_HEADER_ADD;
}

// With no send_headers, the engine hands every header here: first its status line when the
// script set a status, then the header lines, then a final call without a header.
void SendHeader(sapi_header_struct* header, void* /*serverContext*/) {
  TRequestState* s = Current();
  if (!s || !header || !header->header) return;
  try {
    if (std::strncmp(header->header, "HTTP/", 5) == 0)
      s->Response->StatusLine.assign(header->header, header->header_len);
    else
      s->Response->HeaderLines.emplace_back(header->header, header->header_len);
  } catch (...) {
    s->OutputLost = true;
  }
}

// The body is in memory, or in the server's private file, read at our own offset (the file's
// offset is shared with the server).
size_t ReadPost(char* buffer, size_t size) {
  TRequestState* s = Current();
  if (!s || s->BodyPos >= s->Request->BodySize) return 0;
  const TPhpRequest& r = *s->Request;
  size_t n = static_cast<size_t>(std::min<uint64_t>(size, r.BodySize - s->BodyPos));
  if (r.BodyInFile) {
    ssize_t got;
    do {
      got = ::pread(r.BodyFile.Get(), buffer, n, static_cast<off_t>(s->BodyPos));
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return 0;
    n = static_cast<size_t>(got);
  } else {
    if (s->BodyPos + n > r.Body.size()) return 0;
    std::memcpy(buffer, r.Body.data() + s->BodyPos, n);
  }
  s->BodyPos += n;
  return n;
}

char* ReadCookies() {
  TRequestState* s = Current();
  if (!s) return nullptr;
  // The engine keeps this pointer for the request and never frees it.
  return const_cast<char*>(s->Request->Cookie.c_str());
}

void RegisterServerVariables(zval* trackVars) {
  TRequestState* s = Current();
  if (!s) return;
  for (const auto& [name, value] : s->Request->Variables)
    api.php_register_variable(name.c_str(), value.c_str(), trackVars);
}

sapi_module_struct sapiModule{};

void FillSapiModule() {
  sapiModule.pretty_name = kPrettyName;
  sapiModule.startup = SapiStartup;
  sapiModule.shutdown = api.php_module_shutdown_wrapper;
  sapiModule.activate = SapiActivate;
  sapiModule.deactivate = SapiDeactivate;
  sapiModule.ub_write = UbWrite;
  sapiModule.flush = SapiFlush;
  sapiModule.sapi_error = api.zend_error;
  sapiModule.header_handler = HeaderHandler;
  sapiModule.send_header = SendHeader;
  sapiModule.read_post = ReadPost;
  sapiModule.read_cookies = ReadCookies;
  sapiModule.register_server_variables = RegisterServerVariables;
  sapiModule.log_message = LogMessage;
  sapiModule.php_ini_path_override = iniPathText.empty() ? nullptr : iniPathText.data();
  sapiModule.php_ini_ignore_cwd = 1;  // never pick up a php.ini from wherever we were started
}

// Makes the script's folder the working directory, as CGI does: relative includes of older
// applications need it. The engine would ask for the current folder, change into the script's
// and back again after the script (three system calls a request); a worker runs one script at
// a time and nothing of its own uses relative paths, so it changes once and stays until the
// next request. Like the engine, it leaves the folder as it is when the change fails.
void EnterScriptFolder(const std::string& scriptFile) {
  api.sapi_globals->options |= SAPI_OPTION_NO_CHDIR;
  const auto slash = scriptFile.rfind('/');
  if (slash == std::string::npos) return;
  const std::string folder = slash == 0 ? std::string("/") : scriptFile.substr(0, slash);
  (void)::chdir(folder.c_str());
}

// Runs the engine's three request phases. Only plain data lives in this frame, so a bailout
// inside the engine cannot skip a destructor.
void ExecuteInEngine(const char* scriptFile) {
  sapi_globals_struct* sg = api.sapi_globals;
  if (api.php_request_startup() == SUCCESS) {
    // The engine drops the body of a HEAD request; it is made as for GET, so that the server
    // can send GET's headers, its length among them (the server sends no body).
    sg->request_info.headers_only = 0;
    zend_file_handle file;
    api.zend_stream_init_filename(&file, scriptFile);
    file.primary_script = 1;
    api.php_execute_script(&file);  // exit() in the script returns here normally
    api.zend_destroy_file_handle(&file);
  }
  api.php_request_shutdown(nullptr);
  state.Response->ResponseCode = sg->sapi_headers.http_response_code;
}

}  // namespace

bool StartEngine(const std::string& iniPath, const std::string& iniEntries) {
  iniPathText = iniPath;
  if (!iniPath.empty()) iniEntriesText = JitEntry(iniPath);
  iniEntriesText += iniEntries;
  if (!iniEntriesText.empty() && iniEntriesText.back() != '\n') iniEntriesText += '\n';
  FillSapiModule();
  return StartEngineAs(sapiModule, kSapiName,
                       iniEntriesText.empty() ? nullptr : iniEntriesText.data());
}

void StopEngine() {
  api.sapi_module->shutdown(api.sapi_module);
  api.sapi_shutdown();
}

void RunRequest(const TPhpRequest& request, int channel, TPhpResponse& response, TSpool& output) {
  state = TRequestState{&request, &response, &output, channel, ::getpid(), 0,
                        false,    false,     false,   false,   false,      0};
  sapi_globals_struct* sg = api.sapi_globals;
  // The engine needs a server context, or it reads neither the body nor the cookies.
  sg->server_context = &state;
  sg->request_info.request_method = request.Method.c_str();
  sg->request_info.query_string = const_cast<char*>(request.Query.c_str());
  sg->request_info.path_translated = const_cast<char*>(request.PathTranslated.c_str());
  sg->request_info.request_uri = const_cast<char*>(request.RequestURI.c_str());
  sg->request_info.content_type = request.ContentType.c_str();
  sg->request_info.content_length = request.ContentLength;
  // PHP_AUTH_USER and PHP_AUTH_PW come from these; the engine frees them at request end.
  const bool credentials = !request.AuthUser.empty() || !request.AuthPassword.empty();
  sg->request_info.auth_user =
      credentials ? api.copyString(request.AuthUser.data(), request.AuthUser.size()) : nullptr;
  sg->request_info.auth_password =
      credentials ? api.copyString(request.AuthPassword.data(), request.AuthPassword.size())
                  : nullptr;
  sg->request_info.auth_digest = nullptr;
  // HTTP/1.0 rules for the engine's own status choice: a Location header without an explicit
  // status then gives 302 for every method (sapi_header_op), not 303 for POST.
  sg->request_info.proto_num = 1000;
  // sapi_activate does not reset the code, so a previous script's status would leak in.
  sg->sapi_headers.http_response_code = 200;
  EnterScriptFolder(request.ScriptFile);
  ExecuteInEngine(request.ScriptFile.c_str());
  sg->server_context = nullptr;
  if (state.OutputLost) {
    response.Failed = true;
    response.Message =
        "PHP script output exceeds the limit of " + std::to_string(kMaxOutputBytes >> 20) + " MiB";
  } else if (state.OutputFailed) {
    response.Failed = true;
    response.Message = "PHP script output could not be stored in a temporary file";
  }
  state = TRequestState{};
}

}  // namespace tarvo::web::php
