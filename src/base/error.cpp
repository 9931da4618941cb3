#include "base/error.h"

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
  static const std::string empty;
  return node_ ? node_->message : empty;
}

Error Error::Cause() const { return node_ ? node_->cause : Error(); }

bool Error::Is(const Error& target) const noexcept {
  if (!target.node_) return node_ == nullptr;
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.node_.get()) {
    if (n == target.node_.get()) return true;
  }
  return false;
}

}  // namespace velmor::base
