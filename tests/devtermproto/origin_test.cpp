/*
 * Fixes, through tables and single checks, which origin spellings NormalizeOrigin folds together,
 * which it refuses and with what message, and how ParsePublicKey treats padding and length. The
 * tests share no state.
 */
#include <gtest/gtest.h>

#include "devtermproto/origin.h"

namespace velmor::devtermproto {
namespace {

// Scheme and host are lower-cased, outer spaces, a lone slash and an empty fragment dropped, and
// the scheme's default port removed. Ports compare as numbers, so 0443 counts as 443 and vanishes,
// while 8443 stays. Plain http appears only with loopback hosts.
TEST(NormalizeOrigin, Accepted) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"HTTPS://Console.Example.COM:443/", "https://console.example.com"},
      {"  https://console.example.com:0443 ", "https://console.example.com"},
      {"https://console.example.com:8443", "https://console.example.com:8443"},
      {"http://localhost:80", "http://localhost"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://[::1]", "http://[::1]"},
      {"https://[2001:DB8::1]:443", "https://[2001:db8::1]"},
      {"https://[2001:db8::1]:8443", "https://[2001:db8::1]:8443"},
      {"https://a.example#", "https://a.example"},
  };
  for (const auto& c : cases) {
    auto got = NormalizeOrigin(c.in);
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

// Messages are compared whole, so the table also fixes which rule is reported when several are
// broken. "example.com" has no scheme and reads as a path, so the path is what gets named;
// "//example.com" does have a host and fails on its empty scheme. The userinfo message leaves the
// origin out, so it does not repeat the password.
TEST(NormalizeOrigin, Refused) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "devtermproto: origin \"\" has no host"},
      {"https://a.example:", "devtermproto: origin \"https://a.example:\" has an empty port"},
      {"https://a.example:70000", "devtermproto: origin \"https://a.example:70000\" has an invalid port"},
      {"https://a.example:0", "devtermproto: origin \"https://a.example:0\" has an invalid port"},
      {"https://user:pw@a.example", "devtermproto: origin must not carry userinfo"},
      {"https://a.example/x", "devtermproto: origin \"https://a.example/x\" carries a path"},
      {"https://a.example?", "devtermproto: origin \"https://a.example?\" carries a query"},
      {"https://a.example#top", "devtermproto: origin \"https://a.example#top\" carries a fragment"},
      {"ftp://a.example", "devtermproto: origin scheme \"ftp\" is not https"},
      {"HTTP://example.com", "devtermproto: http origin \"HTTP://example.com\" is only allowed for loopback"},
      {"mailto:a@example.com", "devtermproto: origin \"mailto:a@example.com\" is not hierarchical"},
      {"example.com", "devtermproto: origin \"example.com\" carries a path"},
      {"//example.com", "devtermproto: origin scheme \"\" is not https"},
      {"https://", "devtermproto: origin \"https://\" has no host"},
  };
  for (const auto& c : cases) {
    auto got = NormalizeOrigin(c.in);
    ASSERT_FALSE(got.ok()) << c.in << " -> " << *got;
    EXPECT_EQ(got.error().Message(), c.want);
  }
  // %E1 is a well-formed escape, yet it is refused inside a host.
  EXPECT_EQ(NormalizeOrigin("https://%E14483/").error().Message(),
            "devtermproto: origin \"https://%E14483/\": invalid URL escape in host");
  auto bad = NormalizeOrigin("https://exa mple.com");
  ASSERT_FALSE(bad.ok());
  // Only our own prefix is compared; the rest is left open.
  EXPECT_TRUE(bad.error().Message().starts_with("devtermproto: origin \"https://exa mple.com\": ")) << bad.error().Message();
}

TEST(ParsePublicKey, FormsAndErrors) {
  std::string b64 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";  // bytes 0..31
  auto key = ParsePublicKey(b64);
  ASSERT_TRUE(key.ok());
  EXPECT_EQ((*key)[31], 31);
  // Cutting the 44 characters to 43 removes the final "=", which shows that padding is required.
  auto raw = ParsePublicKey(b64.substr(0, 43));
  ASSERT_FALSE(raw.ok());
  EXPECT_TRUE(raw.error().Message().starts_with("devtermproto: public key is not std base64: illegal base64 data"));
  // 64 characters without padding are valid base64 for 64 / 4 * 3 = 48 bytes, so this input
  // reaches the length check.
  auto long48 = ParsePublicKey(std::string(64, 'A'));
  ASSERT_FALSE(long48.ok());
  EXPECT_EQ(long48.error().Message(), "devtermproto: public key is 48 bytes, want 32");
}

}  // namespace
}  // namespace velmor::devtermproto
