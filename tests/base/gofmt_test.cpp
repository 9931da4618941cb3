// Checked against outputs of the Go standard library kept in testdata/go-formatting.json.
#include "base/gofmt.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/json.h"
#include "base/log.h"
#include "velmor_test_paths.h"

namespace velmor::base {
namespace {

// VELMOR_SOURCE_DIR wins when it is set and not empty; otherwise the compiled-in path is used. A
// file that cannot be opened gives an empty object, which SetUp turns into a failure, while
// malformed JSON makes parse throw.
boost::json::object GoVectors() {
  const char* src = std::getenv("VELMOR_SOURCE_DIR");
  std::string path = std::string(src && *src ? src : VELMOR_TEST_SOURCE_DIR) + "/tests/base/testdata/go-formatting.json";
  std::ifstream in(path);
  if (!in) return {};
  std::stringstream ss;
  ss << in.rdbuf();
  return boost::json::parse(ss.str()).as_object();
}

// Takes two digits per byte, so "6162" becomes "ab". An odd last digit is dropped, and a pair such
// as "zz" makes std::stoi throw.
std::string FromHex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

class GoVectorsTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so the bodies can index v_ without
  // checking that it was loaded.
  void SetUp() override {
    v_ = GoVectors();
    ASSERT_FALSE(v_.empty()) << "tests/base/testdata/go-formatting.json is missing";
  }
  boost::json::object v_;
};

TEST_F(GoVectorsTest, QuoteMatchesGo) {
  for (const auto& c : v_["quote_q"].as_array()) {
    const auto& o = c.as_object();
    std::string in = FromHex(o.at("in_hex").as_string());
    // The input is reported as hex because it may hold bytes that do not print.
    EXPECT_EQ(Quote(in), std::string(o.at("out").as_string())) << "input hex " << o.at("in_hex").as_string();
  }
}

TEST_F(GoVectorsTest, DurationMatchesGo) {
  for (const auto& c : v_["duration_string"].as_array()) {
    const auto& o = c.as_object();
    auto ns = std::chrono::nanoseconds(o.at("nanos").to_number<int64_t>());
    EXPECT_EQ(FormatDuration(ns), std::string(o.at("out").as_string()));
  }
}

TEST_F(GoVectorsTest, UrlEscapingMatchesGo) {
  for (const auto& c : v_["url_escape"].as_array()) {
    const auto& o = c.as_object();
    std::string in = FromHex(o.at("in_hex").as_string());
    EXPECT_EQ(QueryEscape(in), std::string(o.at("query_escape").as_string()));
    EXPECT_EQ(PathEscape(in), std::string(o.at("path_escape").as_string()));
    std::string back;
    ASSERT_TRUE(QueryUnescape(QueryEscape(in), back));
    EXPECT_EQ(back, in);
  }
  for (const auto& c : v_["url_values_encode"].as_array()) {
    const auto& o = c.as_object();
    UrlValues vals;
    for (const auto& p : o.at("pairs").as_array()) {
      vals.Add(std::string(p.as_array()[0].as_string()), std::string(p.as_array()[1].as_string()));
    }
    EXPECT_EQ(vals.Encode(), std::string(o.at("out").as_string()));
    // Compares encoded text, so it shows that a second encoding changes nothing, not that pairs
    // keep the order in which they were added.
    EXPECT_EQ(UrlValues::Parse(vals.Encode()).Encode(), vals.Encode());
  }
}

TEST_F(GoVectorsTest, TimeAndJsonFormatsMatchGo) {
  // "Tue, 15 Dec 2026 19:43:19 GMT"
  std::tm tm{};
  // tm counts years from 1900 and months from 0, so 11 is December. The weekday can stay unset
  // because HTTPTime receives only the time_t, which timegm computes from the date as UTC.
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 11;
  tm.tm_mday = 15;
  tm.tm_hour = 19;
  tm.tm_min = 43;
  tm.tm_sec = 19;
  EXPECT_EQ(HTTPTime(timegm(&tm)), std::string(v_["http_time_format"].as_string()));
  EXPECT_EQ(Hex(std::string("\xde\xad\x0b\xef", 4)), std::string(v_["hex_x_4bytes"].as_string()));

  boost::json::array sessions;
  boost::json::object s;
  // The < > and & make this case cover HTML escaping. boost::json keeps keys in insertion order,
  // so these assignments must follow the field order of the expected text.
  s["Name"] = "web-<x>&y";
  s["Attached"] = true;
  s["IdleSeconds"] = 3;
  s["OwnerUser"] = "wt_a";
  s["OwnerUID"] = 1001;
  s["OwnerGID"] = 1001;
  s["CreatedUnix"] = 1734000000;
  s["Origin"] = "account";
  sessions.push_back(s);
  EXPECT_EQ(JsonEncode(sessions), std::string(v_["json_html_escape_sessions"].as_string()));
}

TEST(LogPrefix, DateAndTimeLayout) {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 11;
  tm.tm_mday = 5;
  tm.tm_hour = 1;
  tm.tm_min = 2;
  tm.tm_sec = 3;
  // -1 lets mktime decide whether daylight saving applies. A fixed 0 would move the hour in a time
  // zone that has it on this date.
  tm.tm_isdst = -1;
  EXPECT_EQ(LogPrefix(mktime(&tm)), "2026/12/05 01:02:03 ");
}

TEST(LogCapture, CollectsLinesInsteadOfWriting) {
  LogCapture cap;
  Logf("velmor: {} {}", "stopped", 1);
  // A captured line has neither the date prefix nor a line break.
  EXPECT_EQ(cap.Lines(), std::vector<std::string>{"velmor: stopped 1"});
  EXPECT_TRUE(cap.Contains("stopped"));
}

}  // namespace
}  // namespace velmor::base
