#include "devtermproto/jti_set.h"

#include <iterator>

namespace velmor::devtermproto {

bool JTISet::Use(std::string_view id, TimePoint expiry, TimePoint now) {
  if (id.empty()) return false;
  std::lock_guard lock(mu_);
  std::erase_if(seen_, [&](const auto& kv) { return kv.second <= now; });
  auto [it, fresh] = seen_.try_emplace(std::string(id), expiry + kLeeway);
  return fresh;
}

std::size_t JTISet::Len() const {
  std::lock_guard lock(mu_);
  return seen_.size();
}

}  // namespace velmor::devtermproto
