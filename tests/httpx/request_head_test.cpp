/*
 * Checks how ReadBodilessRequest turns a raw header block into a Beast request. The first test
 * fixes what an accepted block must yield: method, target, version and fields in Beast's order.
 * The second lists blocks for which it must return false, so that the full parser can decide them.
 * The last runs Beast's own parser on the same bytes and requires both to agree on acceptance.
 */
#include <gtest/gtest.h>

#include <boost/beast/http/parser.hpp>

#include <string>
#include <vector>

#include "httpx/request_head.h"

namespace velmor::httpx {
namespace {

namespace http = boost::beast::http;

TEST(RequestHead, TakesPlainBodilessRequestsAsTheParserWould) {
  http::request<http::string_body> req;
  ASSERT_TRUE(ReadBodilessRequest(
      "GET /ws?arg=a%20b HTTP/1.1\r\nHost: example.com\r\ncookie:  a=1; b=2 \t\r\nX-Empty:\r\n"
      "Upgrade: websocket\r\nCookie: c=3\r\n\r\n",
      req));
  EXPECT_EQ(req.method(), http::verb::get);
  EXPECT_EQ(req.target(), "/ws?arg=a%20b");
  EXPECT_EQ(req.version(), 11);
  // Copied into an ordered list of strings, so the comparison sees the field order and the exact
  // spelling of names, both of which a lookup by name would hide.
  std::vector<std::pair<std::string, std::string>> fields;
  for (const auto& f : req) fields.emplace_back(f.name_string(), f.value());
  // The values have lost the blanks around them: "  a=1; b=2 \t" becomes "a=1; b=2". The second
  // cookie arrived last but stands directly after the first, ahead of X-Empty.
  EXPECT_EQ(fields, (std::vector<std::pair<std::string, std::string>>{{"Host", "example.com"},
                                                                      {"cookie", "a=1; b=2"},
                                                                      {"Cookie", "c=3"},
                                                                      {"X-Empty", ""},
                                                                      {"Upgrade", "websocket"}}));
  EXPECT_EQ(req.count(http::field::cookie), 2u);  // Beast's order: same names together

  http::request<http::string_body> old;
  ASSERT_TRUE(ReadBodilessRequest("PURGE * HTTP/1.0\r\n\r\n", old));
  EXPECT_EQ(old.method(), http::verb::purge);
  EXPECT_EQ(old.version(), 10);
  // An unfamiliar method is still accepted: the verb is unknown and its text stays in
  // method_string(). Bytes above 0x7f pass in targets and values, while the next test refuses one
  // in a field name.
  http::request<http::string_body> odd;
  ASSERT_TRUE(ReadBodilessRequest("BREW /pot\xC3\xA9 HTTP/1.1\r\nX: caf\xC3\xA9\r\n\r\n", odd));
  EXPECT_EQ(odd.method(), http::verb::unknown);
  EXPECT_EQ(odd.method_string(), "BREW");
  EXPECT_EQ(odd.target(), "/pot\xC3\xA9");
}

TEST(RequestHead, DeclinesWhatTheParserMustDecide) {
  for (const std::string block : {
           // a body is announced: the parser reads it, or refuses the framing
           "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
           "POST / HTTP/1.1\r\ncontent-length: 5\r\n\r\n",
           "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
           // request line
           "GET / HTTP/2.0\r\n\r\n", "GET / HTTP/1.1 \r\n\r\n", "GET  / HTTP/1.1\r\n\r\n", "GET /\r\n\r\n",
           " GET / HTTP/1.1\r\n\r\n", "G(T / HTTP/1.1\r\n\r\n", "GET /a\x7f HTTP/1.1\r\n\r\n", "GET / http/1.1\r\n\r\n",
           // fields
           "GET / HTTP/1.1\r\nHost : x\r\n\r\n", "GET / HTTP/1.1\r\n: x\r\n\r\n", "GET / HTTP/1.1\r\nNoColon\r\n\r\n",
           "GET / HTTP/1.1\r\nA: 1\r\n folded\r\n\r\n", "GET / HTTP/1.1\r\nA: 1\r2\r\n\r\n",
           "GET / HTTP/1.1\r\nA: 1\n2\r\n\r\n", "GET / HTTP/1.1\r\nA: \x01\r\n\r\n", "GET / HTTP/1.1\r\nA: \x7f\r\n\r\n",
           "GET / HTTP/1.1\r\nA\x80: 1\r\n\r\n",
           // not one whole header
           "GET / HTTP/1.1\r\n", "GET / HTTP/1.1\r\nA: 1\r\n\r\r\n"}) {
    http::request<http::string_body> req;
    EXPECT_FALSE(ReadBodilessRequest(block, req)) << block;
  }
}

// Connection and Proxy-Connection must be token lists; the parser answers anything else with 400,
// so the short way takes exactly the values the parser takes.
TEST(RequestHead, ConnectionListsAsTheParserTakesThem) {
  for (const std::string value : {"keep-alive", "close", "", ",", " , keep-alive ,, Upgrade ,", "a,b", "x-y.z~1",
                                  "a b", "keep-alive/1", "\"close\"", "a;b", "close,(x)", ", a b"}) {
    for (const std::string name : {"Connection", "proxy-connection"}) {
      const std::string block = "GET / HTTP/1.1\r\nHost: x\r\n" + name + ": " + value + "\r\n\r\n";
      // A parser holds the state of one message, so each name and value pair gets a new one.
      http::request_parser<http::string_body> parser;
      boost::system::error_code ec;
      parser.put(boost::asio::buffer(block), ec);
      http::request<http::string_body> req;
      // The expectation is computed, not written down: acceptance must equal the parser finishing
      // without an error. The parser's message is printed to show which side refused.
      EXPECT_EQ(ReadBodilessRequest(block, req), !ec) << name << ": " << value << " (parser: " << ec.message() << ")";
    }
  }
}

}  // namespace
}  // namespace velmor::httpx
