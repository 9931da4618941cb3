/*
 * Checks command-line parsing by Go's rules: one or two dashes, a value after = or in the next
 * argument, and a stop at the first word that is not a flag. The parsing tests build a fresh
 * Gateway per case, parse one argument list and read the values through the pointers that
 * registration returned. Parse hands back an outcome and a message, so help and errors are
 * compared as data.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

namespace velmor::base {
namespace {

// Members are initialized in declaration order, and the pointers come from calls on fs, so fs must
// stay first.
struct Gateway {
  FlagSet fs{"velmor"};
  std::string* addr = fs.String("addr", "127.0.0.1:7688", "listen address (host:port)");
  bool* insecure = fs.Bool("insecure-cookie", false, "drop the prefix");
  int64_t* port = fs.Int("wg-port", 0, "UDP port");
  std::chrono::nanoseconds* wait = fs.Duration("wait", std::chrono::seconds(5), "how long");
};

TEST(Flags, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    std::string addr;
    bool insecure;
    int64_t port;
    std::vector<std::string> rest;
  };
  const Case cases[] = {
      {{"-addr", "a:1"}, "a:1", false, 0, {}},
      {{"--addr=b:2"}, "b:2", false, 0, {}},
      {{"--insecure-cookie"}, "127.0.0.1:7688", true, 0, {}},
      {{"-insecure-cookie=false"}, "127.0.0.1:7688", false, 0, {}},
      {{"--insecure-cookie=1", "--wg-port", "0x10"}, "127.0.0.1:7688", true, 16, {}},
      // Parsing stops at the first non-flag; what follows is left alone.
      {{"--addr=x", "relay", "--addr=y"}, "x", false, 0, {"relay", "--addr=y"}},
      {{"--", "--addr=y"}, "127.0.0.1:7688", false, 0, {"--addr=y"}},
      // A bare boolean never takes the next argument.
      {{"--insecure-cookie", "false"}, "127.0.0.1:7688", true, 0, {"false"}},
  };
  for (const auto& c : cases) {
    Gateway g;
    auto r = g.fs.Parse(c.args);
    ASSERT_EQ(r.outcome, FlagSet::Outcome::kOk) << r.message;
    EXPECT_EQ(*g.addr, c.addr);
    EXPECT_EQ(*g.insecure, c.insecure);
    EXPECT_EQ(*g.port, c.port);
    EXPECT_EQ(g.fs.Args(), c.rest);
  }
}

TEST(Flags, ErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome outcome;
    std::string message;
  };
  // Messages name a flag with one dash however it was typed, but a syntax error repeats the
  // argument as given.
  const Case cases[] = {
      {{"--nope"}, FlagSet::Outcome::kError, "flag provided but not defined: -nope"},
      {{"-addr"}, FlagSet::Outcome::kError, "flag needs an argument: -addr"},
      {{"--insecure-cookie=yes"}, FlagSet::Outcome::kError, "invalid boolean value \"yes\" for -insecure-cookie: parse error"},
      {{"--wg-port=x"}, FlagSet::Outcome::kError, "invalid value \"x\" for flag -wg-port: parse error"},
      {{"---addr"}, FlagSet::Outcome::kError, "bad flag syntax: ---addr"},
      {{"-h"}, FlagSet::Outcome::kHelp, ""},
      {{"--help"}, FlagSet::Outcome::kHelp, ""},
  };
  for (const auto& c : cases) {
    Gateway g;
    auto r = g.fs.Parse(c.args);
    EXPECT_EQ(r.outcome, c.outcome) << c.args[0];
    EXPECT_EQ(r.message, c.message);
  }
}

TEST(Flags, UsageListsHelpAndEffectiveDefaults) {
  Gateway g;
  // The list is sorted by name: wait is registered after wg-port yet printed before it. Defaults
  // of false and 0 are left out, and a string default is quoted.
  EXPECT_EQ(g.fs.Usage(),
            "Usage of velmor:\n"
            "  -addr string\n    \tlisten address (host:port) (default \"127.0.0.1:7688\")\n"
            "  -insecure-cookie\n    \tdrop the prefix\n"
            "  -wait duration\n    \thow long (default 5s)\n"
            "  -wg-port int\n    \tUDP port\n");
}

TEST(Flags, GoDurations) {
  std::chrono::nanoseconds d;
  // d has no value until a parse succeeds, so a failure here must end the test before d is
  // compared.
  ASSERT_TRUE(ParseGoDuration("1h30m", d));
  EXPECT_EQ(d, std::chrono::minutes(90));
  ASSERT_TRUE(ParseGoDuration("1.5s", d));
  EXPECT_EQ(d, std::chrono::milliseconds(1500));
  EXPECT_FALSE(ParseGoDuration("5", d));
  EXPECT_FALSE(ParseGoDuration("", d));
}

}  // namespace
}  // namespace velmor::base
