/*
 * Checks Base64 encoding in the standard and URL-safe alphabets, and decoding of the standard one
 * with or without padding. One table drives both directions, and a second test lists texts the
 * decoder must refuse with nullopt.
 */
#include "config/Base64.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvo::config {
namespace {

struct TCase {
  std::string Bytes;
  std::string Standard;
  // Written without '='. The bytes fb ff bf split into the 6-bit values 62 63 62 63, "+/+/" in the
  // standard alphabet and "-_-_" here.
  std::string Url;
};

// The test vectors of RFC 4648 section 10, and bytes whose standard text holds '+' and '/'.
const TCase kCases[] = {
    {"", "", ""},
    {"f", "Zg==", "Zg"},
    {"fo", "Zm8=", "Zm8"},
    {"foo", "Zm9v", "Zm9v"},
    {"foob", "Zm9vYg==", "Zm9vYg"},
    {"fooba", "Zm9vYmE=", "Zm9vYmE"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    {std::string("\xfb\xff\xbf", 3), "+/+/", "-_-_"},
    {std::string("\x00\xfe", 2), "AP4=", "AP4"},
};

TEST(Base64Test, EncodesBothAlphabetsAndDecodesBack) {
  for (const TCase& c : kCases) {
    SCOPED_TRACE(c.Standard);
    EXPECT_EQ(EncodeBase64(c.Bytes), c.Standard);
    EXPECT_EQ(EncodeBase64Url(c.Bytes), c.Url);
    EXPECT_EQ(DecodeBase64(c.Standard), c.Bytes);
    std::string unpadded = c.Standard;
    while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
    EXPECT_EQ(DecodeBase64(unpadded, false), c.Bytes);
  }
}

TEST(Base64Test, RefusesWhatIsNotBase64OfTheAskedForm) {
  EXPECT_EQ(DecodeBase64("Zm9v!"), std::nullopt);
  EXPECT_EQ(DecodeBase64("-_-_"), std::nullopt);  // the URL-safe alphabet
  EXPECT_EQ(DecodeBase64("Zg"), std::nullopt);    // padding required
  // False demands the unpadded form; it does not make padding optional.
  EXPECT_EQ(DecodeBase64("Zg==", false), std::nullopt);
  // One character carries 6 bits, too few for a byte.
  EXPECT_EQ(DecodeBase64("Z", false), std::nullopt);
}

}  // namespace
}  // namespace tarvo::config
