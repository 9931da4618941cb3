/*
 * Checks the error type, which carries a message, an optional typed payload and a cause, and the
 * value-or-error result built on it. Is finds a cause by identity and As finds a payload by its
 * type, and both look through wraps that add text in front.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace velmor::base {
namespace {

const Error kSentinel = Error::New("token: expired");

struct Refusal {
  std::string reason;
};

TEST(Error, EmptyMeansSuccess) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(e.Message(), "");
}

TEST(Error, IsAndAsSeeThroughSeveralWraps) {
  // kSentinel is attached as the cause and its text does not enter the message, so only Is can
  // reveal it.
  Error typed = Error::Typed(Refusal{"no_route"}, "dial refused", kSentinel);
  Error wrapped = Errorf("relay: {}", Error::Context("dial", typed));
  EXPECT_EQ(wrapped.Message(), "relay: dial: dial refused");
  EXPECT_TRUE(Is(wrapped, kSentinel));
  EXPECT_TRUE(Is(wrapped, typed));
  ASSERT_NE(As<Refusal>(wrapped), nullptr);
  EXPECT_EQ(As<Refusal>(wrapped)->reason, "no_route");
  EXPECT_EQ(As<int>(wrapped), nullptr);
}

TEST(Error, SentinelsCompareByIdentityNotText) {
  Error same_text = Error::New("token: expired");
  EXPECT_FALSE(Is(same_text, kSentinel));
  EXPECT_FALSE(Is(Errorf("no cause {}", 1), kSentinel));
  // Formatting an error without %w semantics still keeps the cause when an Error is an argument.
  EXPECT_TRUE(Is(Errorf("shutdown: {}", kSentinel), kSentinel));
}

TEST(ErrnoText, GoWording) {
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(EISDIR), "is a directory");
  EXPECT_EQ(ErrnoText(EDOTDOT), "RFS specific error");  // an acronym keeps its capitals
  EXPECT_EQ(ErrnoText(4000), "errno 4000");
}

TEST(Result, HoldsValueOrError) {
  Result<int> ok = 5;
  Result<int> bad = Error::New("boom");
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 5);
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "boom");
  // Asking a successful result for its error is allowed and gives an empty Error, which tests
  // false.
  EXPECT_FALSE(ok.error());
}

}  // namespace
}  // namespace velmor::base
