/*
 * Checks the base64 and JSON helpers against fixed strings. Encoding and decoding must undo each
 * other, malformed input must come back as an error, and encoded JSON must match byte for byte.
 * The tests share no state.
 */
#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/json.h"

namespace velmor::base {
namespace {

TEST(Base64, RoundTripsAllVariants) {
  // The explicit length 5 keeps the zero byte in the last sample; without it the string would end
  // after \xfe. Lengths 0 to 5 cover each padding remainder.
  const std::string samples[] = {"", "f", "fo", "foo", "foob", std::string("\xff\xfe\x00\x01\xfb", 5)};
  for (auto v : {Base64::kStd, Base64::kRawStd, Base64::kURL, Base64::kRawURL}) {
    for (const auto& s : samples) {
      auto back = Base64Decode(Base64Encode(s, v), v);
      ASSERT_TRUE(back.ok()) << back.error().Message();
      EXPECT_EQ(*back, s);
    }
  }
  // Bytes fb ff split into the 6-bit groups 62, 63 and 60. The first two are where the alphabets
  // differ, and the short last group needs one = in the padded form only.
  EXPECT_EQ(Base64Encode("\xfb\xff", Base64::kStd), "+/8=");
  EXPECT_EQ(Base64Encode("\xfb\xff", Base64::kRawURL), "-_8");
}

TEST(Base64, RejectsWhatGoRejects) {
  struct Case {
    std::string in;
    Base64 v;
  };
  const Case bad[] = {
      {"Zm9v!", Base64::kStd},   {"Zm8", Base64::kStd},     {"Zm8=", Base64::kRawStd},
      {"-_8=", Base64::kStd},    {"+/8", Base64::kRawURL},  {"Zh==", Base64::kStd},  // non-zero trailing bits
      {"Z", Base64::kRawStd},    {"Zm9v=", Base64::kStd},   {"Zg=", Base64::kStd},
  };
  for (const auto& c : bad) {
    auto r = Base64Decode(c.in, c.v);
    EXPECT_FALSE(r.ok()) << c.in;
    if (!r.ok()) {
      // rfind from position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(r.error().Message().rfind("illegal base64 data at input byte ", 0), 0u);
    }
  }
}

TEST(Json, FirstValueOnlyAndExact) {
  auto first = JsonParseFirst(R"({"a":1} trailing garbage)");
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->as_object().at("a").as_int64(), 1);
  EXPECT_FALSE(JsonParseExact(R"({"a":1} x)").ok());
  EXPECT_TRUE(JsonParseExact(" 42 \n").ok());
  EXPECT_FALSE(JsonParseFirst("").ok());
  EXPECT_FALSE(JsonParseFirst(R"({"a":)").ok());
}

TEST(Json, EncodesLikeGo) {
  boost::json::object o;
  o["k"] = "<a&b>\n\x01\xe2\x80\xa8 \xff";
  o["n"] = -3;
  o["u"] = 18446744073709551615ull;
  o["d"] = 1.5;
  EXPECT_EQ(JsonEncode(o), R"({"k":"\u003ca\u0026b\u003e\n\u0001\u2028 \ufffd","n":-3,"u":18446744073709551615,"d":1.5})");
  boost::json::object ci;
  ci["Name"] = "x";
  EXPECT_NE(JsonFindFold(ci, "name"), nullptr);
  EXPECT_EQ(JsonFindFold(ci, "nam"), nullptr);
}

}  // namespace
}  // namespace velmor::base
