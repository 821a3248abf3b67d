#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "mail/MailMessage.h"
#include "mail/MailRelay.h"

namespace tarvo::mail {
namespace {

const std::string kBody = "hello\r\nBcc: secret@leak.test\r\n";

// A header field holding a control byte (tab aside) is either refused, or the message is
// written with its header and body apart: "X-Mailer" on a line of its own, the empty line
// before the body as received, and no "Bcc" field, neither the sender's nor one read from
// the body.
TEST(MailMessageTest, ControlBytesInTheHeaderNeitherJoinItToTheBodyNorKeepBcc) {
  using namespace std::string_literals;
  const struct {
    const char* Name;
    std::string Header;
    bool Refused;
  } cases[] = {
      {"NUL in the first To", "To: b@a.test\0c@d.test\r\nFrom: a@x.test\r\nBcc: h@hidden.test\r\n"s,
       true},
      {"NUL in the last field", "From: a@x.test\r\nTo: b@a.test\r\nSubject: a\0b\r\n"s, true},
      {"NUL at the end of the last field", "To: b@a.test\r\nBcc: h@hidden.test\r\nX-A: a\0\r\n"s,
       true},
      {"NUL in a field name", "To: b@a.test\r\nX-\0A: b\r\n"s, true},
      {"NUL in a folded line", "To: b@a.test,\r\n \0c@d.test\r\nSubject: s\r\n"s, true},
      {"start of heading", "To: b@a.test\r\nSubject: a\x01" "b\r\n"s, false},
      {"escape", "To: b@a.test\r\nBcc: h@hidden.test\r\nSubject: \x1b[2J\r\n"s, false},
      {"vertical tab and form feed", "To: b@a.test\r\nSubject: a\x0b\x0c" "b\r\n"s, false},
      {"delete", "To: b@a.test\r\nSubject: a\x7f\r\n"s, false},
      {"end of block bytes in a name", "To: b@a.test\r\nBcc\x17\x17: h@hidden.test\r\n"s, false},
      {"bare CR", "To: b@a.test\r\nSubject: a\rBcc: h@hidden.test\r\n"s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string data = c.Header + "\r\n" + kBody;
    if (c.Refused) {
      try {
        const TIdMessage message(data);
        ADD_FAILURE() << "taken: " << testing::PrintToString(message.Write("Tarvo Pondrel"));
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "the header holds a NUL byte");
      }
      continue;
    }
    const TIdMessage message(data);
    EXPECT_EQ(message.Body(), kBody);
    const std::string written = message.Write("Tarvo Pondrel");
    const std::string header = message.WriteHeader("Tarvo Pondrel");
    EXPECT_EQ(written, header + kBody);
    ASSERT_GE(header.size(), 4u);
    EXPECT_EQ(header.substr(header.size() - 4), "\r\n\r\n") << testing::PrintToString(header);
    EXPECT_EQ(header.find("\r\n\r\n"), header.size() - 4) << testing::PrintToString(header);
    EXPECT_NE(("\r\n" + header).find("\r\nX-Mailer: Tarvo Pondrel\r\n"), std::string::npos)
        << testing::PrintToString(header);
    EXPECT_EQ(header.find('\0'), std::string::npos);
    const TIdMessage again(written);
    EXPECT_TRUE(again.Bcc().empty()) << testing::PrintToString(written);
    EXPECT_EQ(again.Body(), kBody) << testing::PrintToString(written);
  }
}

// The relay answers a header with a NUL byte as an unreadable message: nothing is sent, and
// the reply says why.
TEST(MailMessageTest, RelayRefusesAHeaderWithANulByte) {
  using namespace std::string_literals;
  const TMailRelay relay(TRelayConfig{});
  const std::string data = "From: a@x.test\r\nTo: b@a.test\0 \r\n\r\n"s + kBody;
  const TRelayOutcome out = relay.Relay(data, nullptr);
  EXPECT_EQ(out.Code, 554);
  EXPECT_EQ(out.Enhanced, "5.6.0");
  EXPECT_EQ(out.Text, "Mail not sent: the header holds a NUL byte");
  EXPECT_EQ(out.LogText, kLogUnreadable);
  EXPECT_TRUE(out.Delivered.empty());
}

}  // namespace
}  // namespace tarvo::mail
