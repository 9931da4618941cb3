// libFuzzer: the configuration text parser, followed by reading the state back.
#include <memory>
#include <string_view>

#include "wireguard/channel_tun.h"
#include "wireguard/device.h"
#include "wireguard/std_net_bind.h"

using namespace velmor::wireguard;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Never brought up, so listen_port lines bind nothing.
  static auto device = std::make_unique<Device>(std::make_shared<ChannelTun>(1420, "fuzz0", false),
                                                std::make_shared<StdNetBind>(IpAddr::Parse("127.0.0.1")), Logger{});
  (void)device->IpcSet("replace_peers=true\n");
  (void)device->IpcSet(std::string_view(reinterpret_cast<const char*>(data), size));
  auto text = device->IpcGet();
  if (!text.ok()) __builtin_trap();
  return 0;
}
