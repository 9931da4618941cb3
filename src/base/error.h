// Error values in the style the rest of the code base expects: an empty Error means success,
// errors wrap a cause ("context: cause") that stays reachable through Is and As, and sentinel
// errors are compared by identity.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <variant>

namespace velmor::base {

class Error {
 public:
  Error() noexcept = default;

  // A new error with an identity of its own; keep it in a constant to use it as a sentinel.
  static Error New(std::string message);
  // An error whose text is `message` and whose cause is `cause` (Go's "%w").
  static Error Wrap(std::string message, Error cause);
  // "context: cause", the usual way to add the failing operation to an error.
  static Error Context(std::string_view context, const Error& cause);
  // An error carrying a typed detail that As<T>() finds anywhere along the chain.
  template <class T>
  static Error Typed(T detail, std::string message, Error cause = {});

  // True when this is an error (Go's err != nil).
  explicit operator bool() const noexcept { return node_ != nullptr; }
  bool ok() const noexcept { return node_ == nullptr; }

  // The full text; empty for success.
  const std::string& Message() const noexcept;
  // The wrapped cause, or an empty Error.
  Error Cause() const;

  // True when `target` is this error or any error in its cause chain (identity, not text).
  bool Is(const Error& target) const noexcept;
  // The first typed detail of type T along the chain, or nullptr.
  template <class T>
  const T* As() const noexcept;

  friend bool operator==(const Error& a, const Error& b) noexcept { return a.node_ == b.node_; }

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

struct Error::Node {
  std::string message;
  Error cause;
  std::shared_ptr<const void> detail;
  std::type_index detail_type = typeid(void);
};

template <class T>
Error Error::Typed(T detail, std::string message, Error cause) {
  auto node = std::make_shared<Node>();
  node->message = std::move(message);
  node->cause = std::move(cause);
  node->detail = std::make_shared<const T>(std::move(detail));
  node->detail_type = typeid(T);
  return Error(std::move(node));
}

template <class T>
const T* Error::As() const noexcept {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.node_.get()) {
    if (n->detail && n->detail_type == typeid(T)) return static_cast<const T*>(n->detail.get());
  }
  return nullptr;
}

inline bool Is(const Error& err, const Error& target) noexcept { return err.Is(target); }
template <class T>
const T* As(const Error& err) noexcept {
  return err.template As<T>();
}

// Errorf formats with {fmt}; the first Error argument becomes the wrapped cause (Go's %w), and
// prints as its message.
namespace detail {
template <class A>
void FindCause(Error& out, const A& a) {
  if constexpr (std::is_same_v<std::decay_t<A>, Error>) {
    if (!out && a) out = a;
  }
}
}  // namespace detail

template <class... A>
Error Errorf(fmt::format_string<A...> f, A&&... args) {
  Error cause;
  (detail::FindCause(cause, args), ...);
  std::string text = fmt::format(f, std::forward<A>(args)...);
  return cause ? Error::Wrap(std::move(text), std::move(cause)) : Error::New(std::move(text));
}

// The text of an errno value as Go's syscall package words it: the C library's text with its
// first letter lower-cased unless it begins an acronym ("no such file or directory", "RFS specific error").
std::string ErrnoText(int e);

// A value or an error (the Go pair (T, error)).
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(implicit)
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {}  // NOLINT(implicit)

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  // The error; an empty Error when ok().
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace velmor::base

template <>
struct fmt::formatter<velmor::base::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const velmor::base::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
