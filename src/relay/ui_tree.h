// The embedded browser client as the relay's file tree.
#pragma once

#include <memory>

#include "relay/relay.h"

namespace velmor::relay {

std::shared_ptr<const FileTree> DevtermUITree();

}  // namespace velmor::relay
