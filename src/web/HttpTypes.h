// The request and response records that the HTTP server hands to its handlers,
// and the connection context. One of each per request, owned by the connection's
// thread; nothing here is shared between threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/Spool.h"

namespace tarvo::web {

struct TIdHTTPResponseInfo;

// A write to the client failed: it closed the connection, or stopped reading for longer than
// the server's write time-out.
class EClientClosed : public std::runtime_error {
 public:
  EClientClosed() : std::runtime_error("The client closed the connection") {}
};

// The connection as a handler may write to it before it returns, for an answer that is sent
// while it is still being made (a script that flushes its output). Set by the server.
class IResponseConnection {
 public:
  virtual ~IResponseConnection() = default;
  // Writes the header of `response` without Content-Length: the body then ends with the
  // connection, or goes in chunks on a connection that stays open. May set the response's
  // ContentEncoding (see CompressStreamed) and CloseConnection.
  virtual void WriteHeader(TIdHTTPResponseInfo& response) = 0;
  // Writes part of the body, at once. Throws EClientClosed when the client is gone.
  virtual void WriteContent(std::string_view data) = 0;
  virtual bool HeaderWritten() const = 0;
};

// Header lines in the order they arrived (or will be written); names compared without case.
class THeaderList {
 public:
  void Add(std::string name, std::string value) {
    items_.emplace_back(std::move(name), std::move(value));
  }
  // First value of the named field, or empty.
  std::string Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Remove(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& Items() const { return items_; }
  bool Empty() const { return items_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

// What a handler may know of and do with the connection.
class TIdContext {
 public:
  virtual ~TIdContext() = default;
  virtual std::string LocalIP() const = 0;
  virtual uint16_t LocalPort() const = 0;
  virtual std::string PeerIP() const = 0;
  virtual uint16_t PeerPort() const = 0;
  virtual bool IsTLS() const = 0;
  // Closes the socket at once; the server then ends the connection without an answer.
  virtual void Disconnect() = 0;
  // True when the client has closed or reset its side of the connection, so nobody will
  // read an answer. Asked while a request waits for something; false when it can't tell.
  virtual bool ClientGone() const { return false; }
};

// An open file descriptor, closed with the last reference. ServeFile opens the file in the
// handler (so a file that can't be opened becomes an error there) and the server sends it.
class TOpenFile {
 public:
  TOpenFile(int fd, int64_t size) : fd_(fd), size_(size) {}
  ~TOpenFile();
  TOpenFile(const TOpenFile&) = delete;
  TOpenFile& operator=(const TOpenFile&) = delete;
  int Fd() const { return fd_; }
  int64_t Size() const { return size_; }

 private:
  int fd_;
  int64_t size_;
};

// "SERVER_NAME": the Host header without its port (an IPv6 literal keeps its brackets); the
// address the client connected to when the request has no Host.
std::string ServerName(std::string_view host, const std::string& localIP);

struct TIdHTTPRequestInfo {
  std::string Document;     // path, percent-decoded, without the query
  std::string URI;          // request target exactly as sent (path and query, not decoded)
  std::string QueryParams;  // raw text after '?'
  std::string Command;      // method, upper case
  std::string Version;      // e.g. "HTTP/1.1"
  std::string RemoteIP;
  std::string Host;
  std::string ContentType;
  int64_t ContentLength = -1;  // -1 when absent
  std::string AcceptEncoding;
  std::string AuthUsername;  // from a "Basic" Authorization header
  std::string AuthPassword;
  bool HasBasicCredentials = false;  // the request had such a header
  // The user the access rules' Basic authentication admitted (REMOTE_USER); empty when none.
  std::string AuthenticatedUser;
  // PHP settings the .htaccess files on the way give the script (php_value, php_flag), in the
  // order they apply: from the document root down, later ones winning.
  std::vector<std::pair<std::string, std::string>> PhpSettings;
  // Variables the rewrite rules set for the script's $_SERVER (E=, and after an internal
  // rewrite their REDIRECT_ copies), in order.
  std::vector<std::pair<std::string, std::string>> Environment;
  THeaderList RawHeaders;
  // The whole body, read before the handler runs: in memory, or above a threshold in a
  // private temporary file.
  TSpool PostStream;
};

struct TIdHTTPResponseInfo {
  int ResponseNo = 200;
  std::string ResponseText;  // reason phrase; empty means the standard one for ResponseNo
  std::string ContentText;
  std::optional<std::string> ContentStream;  // in-memory body; none when unset
  std::string ContentType;
  std::string ContentEncoding;
  int64_t ContentLength = -1;     // -1: worked out from the body
  bool SendContentLength = true;  // false: the header has no Content-Length
  std::string Location;
  std::string Pragma;
  std::string Date;
  std::string Expires;
  std::string LastModified;
  THeaderList CustomHeaders;
  std::vector<std::string> Cookies;  // one Set-Cookie value each
  // Whether the connection ends after this answer. The server sets it before calling the
  // handler (false only when the connection may stay open); a handler may set it to end the
  // connection. A 404 answer ends it in any case.
  bool CloseConnection = true;

  // Set by ServeFile: the file the server streams after the handler returns.
  std::optional<std::filesystem::path> ServedFile;
  std::shared_ptr<const TOpenFile> ServedFileHandle;  // the opened ServedFile
  // Marks the file at `path` to be sent with its MIME type (unless ContentType is set)
  // and its size as length; the bytes are streamed from disk, never read whole.
  // Opens the file at once: throws std::runtime_error when it can't be opened.
  void ServeFile(TIdContext& context, const std::filesystem::path& path);

  // Sending while the handler runs. Connection is set by the server (none when the handler is
  // called without one, as in tests); CompressStreamed by the dispatcher when the client takes
  // deflate and the settings allow it: a streamed body is then one deflate stream, flushed at
  // every part, unless the response already names a coding of its own.
  IResponseConnection* Connection = nullptr;
  bool CompressStreamed = false;
  // Writes the header now. False when there is no connection to write to: the handler then
  // keeps filling the record instead.
  bool WriteHeader();
  // Writes part of the body after WriteHeader. Throws std::runtime_error when the client is gone.
  void WriteContent(std::string_view data);
  bool HeaderHasBeenWritten() const { return Connection && Connection->HeaderWritten(); }
};

}  // namespace tarvo::web
