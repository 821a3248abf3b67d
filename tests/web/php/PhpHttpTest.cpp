// PHP scripts through the real listener and dispatcher, with curl as the client.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "../http/LoopbackClient.h"
#include "../http/TestSupport.h"
#include "PhpTestSupport.h"
#include "ServedFolder.h"
#include "web/HTTPServer.h"
#include "web/RequestDispatcher.h"

namespace tarvo::web::php::test {
namespace {

using namespace std::chrono_literals;

// Byte i is i % 251, as scripts/input.php checks.
std::string Pattern(std::size_t size) {
  // 251 is prime, so the pattern never lines up with a power-of-two buffer. If a 4096-byte block
  // were lost, the bytes after it would be off by 4096 % 251 = 80 and the script would notice.
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 251);
  return bytes;
}

// The tests of this suite share one server and one temporary folder. A test that writes a file
// there needs a name of its own, and one that ends a worker has to show that the next request is
// still served.
class PhpOverHttp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    served_ = std::make_unique<TServedFolder>(kScripts, true, 2, "127.0.0.2", "tarvo-php-http");
  }
  // Resetting here ends the server while the test program is still running, not during the
  // destruction of statics, where the order is hard to control.
  static void TearDownTestSuite() { served_.reset(); }

  // curl from 127.0.0.1 to the server on 127.0.0.2: the two addresses of a request differ.
  static web::test::TCurlAnswer Curl(const std::string& path, const std::string& args = "") {
    // The arguments are joined in as command-line text, so callers put single quotes around values
    // that hold spaces or paths.
    return served_->Curl(path, "--interface 127.0.0.1 " + args);
  }

  // Null outside the span between SetUpTestSuite and TearDownTestSuite, so Curl may only be called
  // from within a test.
  static inline std::unique_ptr<TServedFolder> served_;
};

TEST_F(PhpOverHttp, EmptyOutputStaysUncompressed) {
  // The header is set by hand and not with --compressed, so curl leaves the body as it came. Even
  // an empty zlib stream takes 8 bytes, so compressing nothing would turn the length 0 into 8.
  const auto r = Curl("/headers.php?case=empty", "-H 'Accept-Encoding: deflate'");
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Value("Content-Length"), "0");
  EXPECT_EQ(r.Count("Content-Encoding"), 0u);
  EXPECT_EQ(r.Body, "");

  // The counterpart: the same server does compress a page that has output. Without this the checks
  // above would also pass on a server that never compresses. Here curl unpacks the body, so Lines
  // reads plain text.
  const auto page = Curl("/dump.php?big=1", "--compressed");
  EXPECT_EQ(page.Value("Content-Encoding"), "deflate");
  EXPECT_EQ(Lines(page.Body)["GET.big"], "1");
}

TEST_F(PhpOverHttp, StatusAndHeaderLinesReachTheClient) {
  // curl is not told to follow redirects, so this is the 302 answer itself, with the body the
  // script printed.
  const auto moved = Curl("/headers.php?case=location");
  EXPECT_EQ(moved.StatusLine, "HTTP/1.1 302 Found");
  EXPECT_EQ(moved.Value("Location"), "/elsewhere");
  EXPECT_EQ(moved.Count("Location"), 1u);
  EXPECT_EQ(moved.Body, "body of location");

  const auto missing = Curl("/headers.php?case=line404");
  EXPECT_EQ(missing.StatusLine, "HTTP/1.1 404 Not Found");
  EXPECT_EQ(missing.Body, "body of line404");
  // rfind with position 0 matches only at the start of the line. A status line set by the script
  // has to become the answer's status line and must not turn up a second time among the headers.
  for (const auto& line : missing.HeaderLines) EXPECT_NE(line.rfind("HTTP/", 0), 0u) << line;

  const auto dated = Curl("/headers.php?case=dates");
  EXPECT_EQ(dated.StatusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(dated.Body, "body of dates");
  // The fixed value below cannot come from the server's clock, and the count of one shows that no
  // second Date was added beside it.
  EXPECT_EQ(dated.Count("Date"), 1u);
  EXPECT_EQ(dated.Value("Date"), "Tue, 15 Dec 2026 10:00:00 GMT");
  EXPECT_EQ(dated.Count("Expires"), 1u);
  EXPECT_EQ(dated.Count("Last-Modified"), 1u);

  const auto typed = Curl("/headers.php?case=type");
  EXPECT_EQ(typed.Count("Content-Type"), 1u);
  EXPECT_EQ(typed.Value("Content-Type"), "text/plain; charset=UTF-8");
  // No compression was asked for, so the received size is the size that was sent and can be
  // compared with the header.
  EXPECT_EQ(typed.Value("Content-Length"), std::to_string(typed.Body.size()));
}

TEST_F(PhpOverHttp, CookiesFormsAndAddresses) {
  const auto jar = (served_->Temp() / "jar").string();
  // Two separate curl runs: this one stores the cookie in the jar file, the next one sends it back
  // from there.
  Curl("/headers.php?case=cookie", "-c '" + jar + "'");
  // Not const, because operator[] inserts a missing key. A variable the script did not print reads
  // as an empty string and fails its check by value.
  auto seen = Lines(Curl("/dump.php", "-b '" + jar + "' -A tarvo-curl").Body);
  EXPECT_EQ(seen["COOKIE.flavour"], "oat meal");
  EXPECT_EQ(seen["SERVER.REMOTE_ADDR"], "127.0.0.1");
  EXPECT_EQ(seen["SERVER.SERVER_ADDR"], "127.0.0.2");
  EXPECT_EQ(seen["SERVER.SERVER_PORT"], std::to_string(served_->Port()));
  EXPECT_EQ(seen["SERVER.HTTP_USER_AGENT"], "tarvo-curl");
  EXPECT_EQ(seen["SERVER.PHP_SELF"], "/dump.php");

  const auto file = served_->Temp() / "upload.txt";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before curl opens it.
  std::ofstream(file) << "uploaded over http";
  // With -F curl sends a multipart POST: the plain field must arrive among the POST values and the
  // file part among the uploads.
  auto posted = Lines(
      Curl("/dump.php", "-F title=trip -F 'doc=@" + file.string() + ";type=text/plain'").Body);
  EXPECT_EQ(posted["POST.title"], "trip");
  EXPECT_EQ(posted["FILE.doc.data"], "uploaded over http");
  EXPECT_EQ(posted["SERVER.REQUEST_METHOD"], "POST");

  auto root = Lines(Curl("/?q=1").Body);  // the dispatcher picks index.php
  EXPECT_EQ(root["SERVER.SCRIPT_FILENAME"], kScripts + "/index.php");
  // The request URI stays as the client wrote it, although the script that ran is index.php.
  EXPECT_EQ(root["SERVER.REQUEST_URI"], "/?q=1");
}

TEST_F(PhpOverHttp, HeaderNamesCannotSmuggleAndConnectionStaysClose) {
  // Both names would become HTTP_X_ROLE, since a hyphen turns into an underscore there. Only the
  // hyphenated header may set the variable, or a client could replace a value under another
  // spelling.
  auto seen = Lines(Curl("/dump.php", "-H 'X-Role: user' -H 'X_Role: admin'").Body);
  EXPECT_EQ(seen["SERVER.HTTP_X_ROLE"], "user");
  // The underscore form is dropped on its own account too, not just when a hyphenated header
  // competes with it.
  seen = Lines(Curl("/dump.php", "-H 'X_Role: admin'").Body);
  // gtest evaluates the streamed part only on failure, so its operator[] cannot insert the key
  // before count looks for it.
  EXPECT_EQ(seen.count("SERVER.HTTP_X_ROLE"), 0u) << seen["SERVER.HTTP_X_ROLE"];

  const auto kept = Curl("/headers.php?case=connection");
  EXPECT_EQ(kept.Body, "body of connection");
  EXPECT_EQ(kept.Count("Connection"), 1u);
  EXPECT_EQ(kept.Value("Connection"), "close");
}

TEST_F(PhpOverHttp, AKilledWorkerAnswers500AndTheNextRequestIsServed) {
  const auto crashed = Curl("/crash.php");
  EXPECT_EQ(crashed.Status, 500);
  EXPECT_NE(crashed.Body.find("PHP worker ended"), std::string::npos) << crashed.Body;
  // Without a case, headers.php answers "body of none". It serves as the plain request that shows
  // the pool still works.
  EXPECT_EQ(Curl("/headers.php").Body, "body of none");
  // One that had flushed has its header and first output out already: the answer just ends.
  const auto cut = Curl("/crash.php?flushed=1");
  EXPECT_EQ(cut.Status, 200);
  EXPECT_EQ(cut.Body, "before");
  EXPECT_EQ(Curl("/headers.php").Body, "body of none");
}

// Bodies above the memory bound reach the worker as a file: every way a body comes must arrive
// whole and in order.
TEST_F(PhpOverHttp, LargeBodiesReachTheScriptWhole) {
  const auto file = (served_->Temp() / "body.bin").string();
  // 3 << 20 is 3 * 1048576 = 3145728 bytes, the length the cases below expect. As a temporary, the
  // stream is closed before curl reads the file.
  std::ofstream(file, std::ios::binary) << Pattern(3 << 20);
  const auto small = (served_->Temp() / "small.bin").string();
  std::ofstream(small, std::ios::binary) << Pattern(1000);
  // Without a type of its own curl labels --data-binary as a URL-encoded form, which PHP would try
  // to parse. The leading space lets the string be appended to other arguments.
  const std::string octets = " -H 'Content-Type: application/octet-stream'";
  struct TCase {
    const char* name;
    std::string args, expected;
  };
  // The same bytes come with a known length, in chunks without one, and as a multipart part. The
  // small body runs through the same script for comparison. "first bad -1" means that no byte
  // differed from the pattern.
  const TCase cases[] = {
      {"raw body", "--data-binary '@" + file + "'" + octets, "length 3145728 first bad -1"},
      {"chunked", "--data-binary '@" + file + "' -H 'Transfer-Encoding: chunked'" + octets,
       "length 3145728 first bad -1"},
      {"file upload", "-F 'doc=@" + file + ";type=application/octet-stream'",
       "length 3145728 first bad -1"},
      {"small raw body", "--data-binary '@" + small + "'" + octets, "length 1000 first bad -1"},
  };
  for (const auto& c : cases) {
    const auto r = Curl("/input.php", c.args);
    EXPECT_EQ(r.Status, 200) << c.name;
    EXPECT_EQ(r.Body, c.expected) << c.name;
  }
}

// Output above the memory bound comes back as a file: still one answer with its length, plain
// or compressed, byte for byte.
TEST_F(PhpOverHttp, LargeOutputKeepsItsLengthAndBytes) {
  constexpr int kLines = 400'000;  // 3.2 MB
  std::string expected;
  char line[16];
  for (int i = 0; i < kLines; ++i) {
    // Seven digits and a newline make 8 bytes a line, as the last number, 399999, still fits:
    // 400000 * 8 = 3200000 bytes in all. Each line is different, so a lost or swapped block shows.
    std::snprintf(line, sizeof line, "%07d\n", i);
    expected += line;
  }
  const auto plain = Curl("/big.php?lines=" + std::to_string(kLines));
  EXPECT_EQ(plain.Value("Content-Length"), std::to_string(expected.size()));
  EXPECT_EQ(plain.Count("Content-Encoding"), 0u);
  // Compared inside EXPECT_TRUE, so that a failure prints the size and not megabytes of text.
  EXPECT_TRUE(plain.Body == expected) << plain.Body.size() << " bytes";

  const auto packed = Curl("/big.php?lines=" + std::to_string(kLines), "--compressed");
  EXPECT_EQ(packed.Value("Content-Encoding"), "deflate");
  // Only counted, not compared: the header gives the compressed size, while curl hands over the
  // unpacked body.
  EXPECT_EQ(packed.Count("Content-Length"), 1u);
  EXPECT_TRUE(packed.Body == expected) << packed.Body.size() << " bytes";
}

// A script that flushes is heard before it ends: the header (without a length) and its first
// line arrive while it still waits for a file that the test makes only after reading them.
TEST_F(PhpOverHttp, FlushedOutputReachesTheClientBeforeTheScriptEnds) {
  struct TCase {
    const char* mode;
    bool deflate;
  };
  const TCase cases[] = {
      {"flush", false}, {"flush", true}, {"implicit", false}, {"implicit", true}};
  int number = 0;
  for (const auto& c : cases) {
    const std::string name = std::string(c.mode) + (c.deflate ? " deflate" : " plain");
    // A new gate for each case, gate0 to gate3, since a file left by an earlier case would release
    // the next script at once.
    const auto gate = served_->Temp() / ("gate" + std::to_string(number++));
    // A raw socket, because the test has to look at the bytes while the answer is still open.
    web::test::TRawClient client(served_->Port(), "127.0.0.1", "127.0.0.2");
    ASSERT_TRUE(client.Connected());
    client.Send("GET /stream.php?mode=" + std::string(c.mode) + "&gate=" + gate.string() +
                " HTTP/1.1\r\nHost: t\r\n" + (c.deflate ? "Accept-Encoding: deflate\r\n" : "") +
                "\r\n");
    // Gives the body received so far, empty until the header is complete. A compressed body is
    // still an unfinished stream at this point, so it is unpacked as far as it goes.
    const auto body = [&](const std::string& received) {
      const auto end = received.find("\r\n\r\n");
      if (end == std::string::npos) return std::string();
      const std::string bytes = received.substr(end + 4);
      return c.deflate ? web::test::InflateSoFar(bytes) : bytes;
    };
    std::string received;
    bool closed = false;
    // find gives npos while the line is missing, which also differs from 0, so reading goes on
    // until the line stands at the very start of the body.
    for (int i = 0; i < 200 && !closed && body(received).find("first line\n") != 0; ++i)
      received += client.ReadToEnd(100ms, &closed);  // bounded: 20 s in all
    ASSERT_EQ(body(received).find("first line\n"), 0u) << name << ": " << received.substr(0, 300);
    EXPECT_FALSE(closed) << name;
    const std::string head = received.substr(0, received.find("\r\n\r\n"));
    EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << name << ": " << head;
    EXPECT_EQ(head.find("Content-Length"), std::string::npos) << name << ": " << head;
    EXPECT_NE(head.find("X-Streamed: yes"), std::string::npos) << name << ": " << head;
    // Checked both ways: the plain cases must not carry the header either.
    EXPECT_EQ(head.find("Content-Encoding: deflate") != std::string::npos, c.deflate) << name;

    // Opening the file creates it, and that releases the script. It has to come after the checks
    // above, or the first line could have arrived only because the script had ended.
    std::ofstream(gate.string()) << "";
    received += client.ReadToEnd(20s, &closed);
    EXPECT_TRUE(closed) << name;
    // Split again from everything received, as the reads may have cut the stream at any byte.
    const std::string bytes = received.substr(received.find("\r\n\r\n") + 4);
    const std::string all = c.deflate ? web::test::Inflate(bytes) : bytes;  // a whole stream
    EXPECT_TRUE(all.ends_with("last line\n")) << name << ": " << all.substr(0, 200);
  }
}

// "/dir/script.php/more/path": the script runs with what follows its name as path info.
TEST_F(PhpOverHttp, PathInfoReachesTheScript) {
  // The rows cover a query that is not part of the path info, an extension in capitals, and a
  // folder named a.php, where the script is the b.php inside it. A trailing slash stays in the
  // path info but is dropped from the translated path.
  const struct {
    const char* target;
    const char* scriptName;
    const char* pathInfo;
    const char* translated;  // below the scripts folder
    const char* file;        // below the scripts folder
  } cases[] = {
      {"/dump.php/a/b?x=1", "/dump.php", "/a/b", "/a/b", "/dump.php"},
      {"/apps/Mail.PHP/Some_Page", "/apps/Mail.PHP", "/Some_Page", "/Some_Page", "/apps/Mail.PHP"},
      {"/a.php/b.php/x/", "/a.php/b.php", "/x/", "/x", "/a.php/b.php"},
      {"/index.php/start", "/index.php", "/start", "/start", "/index.php"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto answer = Curl(c.target);
    EXPECT_EQ(answer.Status, 200);
    auto v = Lines(answer.Body);
    EXPECT_EQ(v["SERVER.SCRIPT_NAME"], c.scriptName);
    EXPECT_EQ(v["SERVER.PATH_INFO"], c.pathInfo);
    EXPECT_EQ(v["SERVER.PHP_SELF"], std::string(c.scriptName) + c.pathInfo);
    // The path info is translated from the root, not from the script's folder:
    // "/apps/Mail.PHP/Some_Page" gives "/Some_Page" directly below the scripts folder.
    EXPECT_EQ(v["SERVER.PATH_TRANSLATED"], kScripts + c.translated);
    EXPECT_EQ(v["SERVER.SCRIPT_FILENAME"], kScripts + c.file);
  }
  // Path info never leads out of the root, written plainly or percent-encoded.
  for (const char* target : {"/dump.php/../../../etc/passwd", "/dump.php/%2e%2e/%2E%2E/x.php/y"}) {
    const auto refused = Curl(target);
    EXPECT_EQ(refused.Status, 403) << target;
    // dump.php prints its variables with this prefix, so its absence shows that the script did not
    // run.
    EXPECT_EQ(refused.Body.find("SERVER."), std::string::npos) << target;
  }
}

TEST_F(PhpOverHttp, FolderIndexBelowTheRoot) {
  auto index = Curl("/apps/?q=1");
  EXPECT_EQ(index.Status, 200);
  auto v = Lines(index.Body);
  EXPECT_EQ(v["SERVER.SCRIPT_NAME"], "/apps/index.php");
  EXPECT_EQ(v["SERVER.PHP_SELF"], "/apps/index.php");
  EXPECT_EQ(v["SERVER.SCRIPT_FILENAME"], kScripts + "/apps/index.php");
  EXPECT_EQ(v["SERVER.REQUEST_URI"], "/apps/?q=1");
  EXPECT_EQ(v["GET.q"], "1");

  // Without the slash, relative links in the page would resolve against the parent folder. The
  // redirect adds it and keeps the query.
  const auto moved = Curl("/apps?q=1");
  EXPECT_EQ(moved.Status, 301);
  EXPECT_EQ(moved.Value("Location"), "/apps/?q=1");
  EXPECT_EQ(Curl("/pages/").Body, "static index\n");
  EXPECT_EQ(Curl("/a.php/").Status, 404);  // a folder with neither index
}

// Every method runs a script with its body on php://input; files take GET, HEAD and POST.
TEST_F(PhpOverHttp, EveryMethodReachesScripts) {
  // HEAD is left out: with -X HEAD curl would wait for a body that never comes. It has a test of
  // its own below.
  for (const char* method : {"GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS"}) {
    SCOPED_TRACE(method);
    // The method is part of the body, so an answer cannot pass with another request's input. For
    // PUT it is {"sent":"PUT"}, 14 bytes.
    const std::string body = std::string("{\"sent\":\"") + method + "\"}";
    const auto answer = Curl("/dump.php", std::string("-X ") + method +
                                              " -H 'Content-Type: application/json' "
                                              "--data-binary '" +
                                              body + "'");
    EXPECT_EQ(answer.Status, 200);
    auto v = Lines(answer.Body);
    EXPECT_EQ(v["SERVER.REQUEST_METHOD"], method);
    EXPECT_EQ(v["INPUT"], body);
    EXPECT_EQ(v["SERVER.CONTENT_LENGTH"], std::to_string(body.size()));

    const auto file = Curl("/pages/index.html", std::string("-X ") + method);
    const bool allowed = std::string(method) == "GET" || std::string(method) == "POST";
    EXPECT_EQ(file.Status, allowed ? 200 : 405);
    // A 405 has to name the methods that are allowed. "(absent)" is what Value gives for a header
    // that is not there.
    EXPECT_EQ(file.Value("Allow"), allowed ? "(absent)" : "GET, HEAD, POST");
  }
}

// HEAD on a script: GET's header lines, no body, and never a length that GET would contradict.
TEST_F(PhpOverHttp, HeadSendsTheHeadersOfGet) {
  for (const char* compressed : {"", "--compressed"}) {
    SCOPED_TRACE(compressed);
    const auto get = Curl("/headers.php?case=dates", compressed);
    const auto head = Curl("/headers.php?case=dates", std::string("-I ") + compressed);
    EXPECT_EQ(head.Status, 200);
    // curl -I writes the header block as its output: nothing may follow it.
    EXPECT_EQ(head.Body.find("\r\n\r\n"), head.Body.size() - 4) << head.Body;
    // The compressed round matters for the length: HEAD must give the compressed size, as GET
    // does. A header missing from both answers counts as equal.
    for (const char* name : {"Content-Length", "Content-Encoding", "Expires", "X-Custom"})
      EXPECT_EQ(head.Value(name), get.Value(name)) << name;
  }
  const auto quiet = Curl("/headers.php?case=quiet-head", "-I");
  EXPECT_EQ(quiet.Status, 200);
  // GET on the same address has a body of 18 bytes, so a length of 0 here would contradict it.
  EXPECT_EQ(quiet.Count("Content-Length"), 0u);
  EXPECT_EQ(Curl("/headers.php?case=quiet-head").Body, "body of quiet-head");
}

TEST_F(PhpOverHttp, CredentialsAndServerName) {
  // The credentials reach the script as mod_php gives them; no rule authenticated the user, so
  // it is nobody's REMOTE_USER.
  auto v = Lines(Curl("/dump.php", "-u 'ann:pa:ss'").Body);
  // The credentials split at the first colon only, so the password keeps its own: "ann:pa:ss"
  // gives "ann" and "pa:ss".
  EXPECT_EQ(v["SERVER.PHP_AUTH_USER"], "ann");
  EXPECT_EQ(v["SERVER.PHP_AUTH_PW"], "pa:ss");
  // count and not operator[], because the variable has to be missing altogether, not just empty.
  EXPECT_EQ(v.count("SERVER.AUTH_TYPE"), 0u);
  EXPECT_EQ(v.count("SERVER.REMOTE_USER"), 0u);

  v = Lines(Curl("/dump.php").Body);
  for (const char* absent : {"PHP_AUTH_USER", "PHP_AUTH_PW", "AUTH_TYPE", "REMOTE_USER"})
    EXPECT_EQ(v.count(std::string("SERVER.") + absent), 0u) << absent;

  // The port is cut off, but the colons inside an IPv6 address in brackets must not be taken for
  // the start of one.
  const std::pair<const char*, const char*> hosts[] = {
      {"example.test:8080", "example.test"},
      {"example.test", "example.test"},
      {"[::1]:8080", "[::1]"},
      {"", "127.0.0.2"},  // no Host: the address the client reached
  };
  for (const auto& [host, name] : hosts) {
    // curl leaves the Host header out when it is given without a value. HTTP/1.1 requires that
    // header, so -0 sends the requests as HTTP/1.0.
    v = Lines(Curl("/dump.php", std::string("-0 -H 'Host: ") + host + "'").Body);
    EXPECT_EQ(v["SERVER.SERVER_NAME"], name) << host;
  }
}

}  // namespace
}  // namespace tarvo::web::php::test
