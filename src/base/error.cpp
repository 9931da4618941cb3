/*
 * An error is a shared handle to a node that does not change once built, and nodes link to their
 * causes to form a chain. Copies of a handle keep the same node, which lets Is compare by address,
 * while New and Wrap make a fresh node on each call.
 */
#include "base/error.h"

#include <system_error>

namespace velmor::base {

Error Error::New(std::string message) {
  auto node = std::make_shared<Node>();
  node->message = std::move(message);
  return Error(std::move(node));
}

Error Error::Wrap(std::string message, Error cause) {
  auto node = std::make_shared<Node>();
  node->message = std::move(message);
  node->cause = std::move(cause);
  return Error(std::move(node));
}

Error Error::Context(std::string_view context, const Error& cause) {
  std::string text;
  text.reserve(context.size() + 2 + cause.Message().size());
  text.append(context).append(": ").append(cause.Message());
  return Wrap(std::move(text), cause);
}

const std::string& Error::Message() const noexcept {
  // The result is a reference, so success needs an empty string that outlives the call.
  static const std::string empty;
  return node_ ? node_->message : empty;
}

Error Error::Cause() const { return node_ ? node_->cause : Error(); }

bool Error::Is(const Error& target) const noexcept {
  // Success matches only success; the loop below stops at the end of the chain without counting it
  // as a match.
  if (!target.node_) return node_ == nullptr;
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.node_.get()) {
    if (n == target.node_.get()) return true;
  }
  return false;
}

std::string ErrnoText(int e) {
  std::string s = std::system_category().message(e);
  if (s.starts_with("Unknown error")) return fmt::format("errno {}", e);
  if (s.size() > 1 && s[0] >= 'A' && s[0] <= 'Z' && s[1] >= 'a' && s[1] <= 'z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

}  // namespace velmor::base
