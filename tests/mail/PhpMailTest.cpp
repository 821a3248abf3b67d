// PHP's mail() in the embedded engine, end to end: php.ini's sendmail_path names our
// tarvo-sendmail, which submits to the receiver, whose relay hands the message to the sink.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "TestPeers.h"
#include "TestSupport.h"  // tests/web/http
#include "mail/SendmailPath.h"
#include "mail/SmtpHandlers.h"
#include "web/HttpTypes.h"
#include "web/php/PHPRunner.h"

namespace tarvo::mail {
namespace {

using TContext = web::test::TFakeContext;

// The parameter says whether the relay is given an external server to send through.
class PhpMailTest : public ::testing::TestWithParam<bool> {};

TEST_P(PhpMailTest, MailReturnsWhetherTheMessageWentOut) {
  const bool route = GetParam();
  const int smtpPort = test::FreePort();
  const std::string external = test::Loopback(30);
  test::TSmtpSink sink(external, smtpPort);
  TSMTPHandlers handlers(
      [&] {
        TRelayConfig c;
        if (route) c.SMTPHost = external;
        return c;
      },
      nullptr, TRelayPorts{smtpPort, test::FreePort(true)});
  // Declared after the sink and the handlers, so it is destroyed before the objects its events
  // use.
  std::unique_ptr<TIdSMTPServer> server;
  // Port 0 leaves the choice to the system; server->Port() then gives the real one for
  // sendmail_path.
  StartSMTPServer(server, 0, handlers.Events());

  // The shipped php.ini with sendmail_path set the way the program sets it.
  test::TTempDir dir;
  std::ifstream shipped(std::string(TARVO_DIST_DIR) + "/php.ini");
  std::stringstream ini;
  ini << shipped.rdbuf();
  // The match takes the rest of the line, and $1 puts back the newline before it. A line commented
  // out with a semicolon does not match. The replacement is a format string in which a dollar sign
  // is special; SendmailPath throws on a folder containing one, so the path goes in literally.
  const std::string edited =
      std::regex_replace(ini.str(), std::regex(R"((^|\n)sendmail_path[ \t]*=[^\r\n]*)"),
                         "$1sendmail_path=" + SendmailPath(TARVO_DIST_DIR, server->Port()));
  // Without a sendmail_path line the replacement changes nothing, and PHP would not be calling our
  // command at all.
  ASSERT_NE(edited, ini.str());
  std::ofstream(dir.Path() / "php.ini") << edited;
  // The body has a line with a lone dot, which ends a message in SMTP unless it is escaped, and
  // the Bcc header names a recipient the others must not see.
  std::ofstream(dir.Path() / "mail.php")
      << "<?php var_dump(mail('b@a.test', 'Hello', \"one\\n.\\nthree\", "
         "\"From: a@x.test\\r\\nBcc: hidden@c.test\"));";

  tarvo::web::php::TidPHPRunner runner;
  runner.HostExecutable = std::string(TARVO_DIST_DIR) + "/tarvo-php-host";
  runner.IniPath = (dir.Path() / "php.ini").string();
  runner.WorkerCount = 1;
  runner.SetServer(tarvo::web::php::TPHPServerInfo{});
  runner.StartEngine();
  ASSERT_TRUE(runner.EngineActive());
  TContext context;
  tarvo::web::TIdHTTPRequestInfo request;
  request.URI = request.Document = "/mail.php";
  request.Command = "GET";
  request.Version = "HTTP/1.1";
  request.RemoteIP = "127.0.0.1";
  request.Host = "localhost:8080";
  tarvo::web::TIdHTTPResponseInfo response;
  runner.ExecuteScript("/mail.php", context, request, response, dir.Path().string(), "");
  // The page may come back as a stream or as plain text; the stream wins when it is set.
  const std::string output = response.ContentStream.value_or(response.ContentText);

  const auto messages = sink.Messages();
  if (route) {
    EXPECT_NE(output.find("bool(true)"), std::string::npos) << output;
    ASSERT_EQ(messages.size(), 1u);
    // The Bcc address belongs in the envelope, next to the one from To.
    EXPECT_EQ(messages[0].Recipients, (std::vector<std::string>{"b@a.test", "hidden@c.test"}));
    // The lone dot arrives as a single dot with the text after it intact, and the LF line ends
    // have become CRLF.
    EXPECT_NE(messages[0].Data.find("\r\n\r\none\r\n.\r\nthree"), std::string::npos)
        << messages[0].Data;
    EXPECT_EQ(messages[0].Data.find("hidden"), std::string::npos) << messages[0].Data;
  } else {
    // With no route the failure has to travel back through the receiver and the command's exit
    // status to mail()'s return value.
    EXPECT_NE(output.find("bool(false)"), std::string::npos) << output;
    EXPECT_TRUE(messages.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Route, PhpMailTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Configured" : "Missing"; });

// A freshly copied installation, started once: php.ini still holds the shipped sendmail_path
// until the program writes its own, and the engine must already read the written one.
TEST(PhpMailFirstStart, MailWorksOnTheFirstStartOfAFreshCopy) {
  // The program runs from a copy, so the files it rewrites beside itself are not those of the
  // build.
  test::TTempDir dir;
  const auto dist = dir.Path() / "dist";
  std::filesystem::copy(TARVO_DIST_DIR, dist, std::filesystem::copy_options::recursive);
  // As shipped: no settings yet, and the php.ini of the sources (the one in dist/ may have been
  // rewritten by a run).
  std::filesystem::remove(dist / "settings.ini");
  std::filesystem::copy_file(TARVO_SHIPPED_PHP_INI, dist / "php.ini",
                             std::filesystem::copy_options::overwrite_existing);
  std::ifstream shipped(dist / "php.ini");
  std::stringstream ini;
  ini << shipped.rdbuf();
  // If the copied php.ini already named tarvo-sendmail, the test could pass without the program
  // having written the path itself.
  ASSERT_FALSE(std::regex_search(ini.str(), std::regex(R"((^|\n)sendmail_path[^\n]*tarvo-sendmail)")))
      << "not a fresh copy";

  const std::string external = test::Loopback(31);
  test::TSmtpSink sink(external, 25);  // the relay reaches an external server on port 25
  const int httpPort = test::FreePort(), smtpPort = test::FreePort();
  // Settings and script are in place before the start, because the test allows just one run.
  std::ofstream(dist / "settings.ini")
      << "[misc]\nupdates=0\n[server]\nport=" << httpPort
      << "\n[smtp]\nactive=1\ninternalport=" << smtpPort << "\nhost=" << external << "\n";
  std::ofstream(dist / "tarvo" / "mail.php")
      << "<?php var_dump(mail('b@a.test', 'Hello', 'first start', 'From: a@x.test'));";
  // The XDG rules want the runtime folder to be accessible to its owner only, hence mode 0700.
  std::filesystem::create_directory(dir.Path() / "run");
  std::filesystem::permissions(dir.Path() / "run", std::filesystem::perms::owner_all);

  // Removing the display variables keeps the program off the desktop of whoever runs the tests,
  // and the XDG folders keep it away from that user's own configuration.
  test::TChild program({"/usr/bin/env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u",
                        "QT_QPA_PLATFORM", "XDG_RUNTIME_DIR=" + (dir.Path() / "run").string(),
                        "XDG_CONFIG_HOME=" + (dir.Path() / "config").string(),
                        (dist / "tarvo-pondrel").string()});
  // The page calls mail(), which needs the receiver, so the request waits until the log says it is
  // listening.
  ASSERT_TRUE(program.WaitFor("SMTP server listening on port", std::chrono::seconds(60)))
      << program.Output();
  std::string page;
  test::Run({"/usr/bin/curl", "-sS", "-m", "30",
             "http://127.0.0.1:" + std::to_string(httpPort) + "/mail.php"},
            "", page);
  EXPECT_NE(page.find("bool(true)"), std::string::npos) << page;
  const auto messages = sink.Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].Recipients, std::vector<std::string>{"b@a.test"});
}

}  // namespace
}  // namespace tarvo::mail
