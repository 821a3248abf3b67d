// Damaged values in settings.ini, under the sanitizers (the fault tests run with
// UBSAN_OPTIONS=halt_on_error=1, so undefined behaviour fails them).
#include <gtest/gtest.h>

#include "Loopback.h"
#include "config/Secrets.h"

namespace tarvo::config {
namespace {

// A sealed value cut down to its prefix handed libsodium's base64 decoder a null output
// buffer, which its declaration forbids (found by UndefinedBehaviorSanitizer).
TEST(SealedSecrets, DamagedValuesReadEmptyWithoutUndefinedBehaviour) {
  const reliability::TTempDir dir;
  const TSecretBox box(dir.Path() / "secret.key");
  for (const char* stored : {"sodium:", "sodium:=", "sodium:!!"})
    EXPECT_EQ(box.Unprotect(stored), "") << stored;
}

}  // namespace
}  // namespace tarvo::config
