// The kernel's TUN device (/dev/net/tun) as a TunDevice, for running the engine as a normal
// network interface (tools, benchmarks). Needs CAP_NET_ADMIN.
#pragma once

#include <memory>

#include "wireguard/tun.h"

namespace velmor::wireguard {

// Creates (or attaches to) the interface `name` with the given MTU. The interface is not
// brought up or addressed here.
base::Result<std::shared_ptr<TunDevice>> CreateKernelTun(const std::string& name, int mtu);

}  // namespace velmor::wireguard
