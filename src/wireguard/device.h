// A WireGuard interface in user space: moves packets between a TUN device and a Bind,
// configured and read back through the cross-platform configuration text:
//
//   IpcSet("private_key=<hex>\nlisten_port=51820\nreplace_peers=true\n"
//          "public_key=<hex>\nendpoint=192.0.2.1:51820\nallowed_ip=10.0.0.2/32\n")
//
// Keys on this interface are 64 lowercase hexadecimal digits.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "wireguard/bind.h"
#include "wireguard/tun.h"

namespace velmor::wireguard {

// The protocol's timing and counter limits. Tests scale them down to exercise rekeying quickly;
// everything else uses the defaults.
struct Timings {
  std::chrono::nanoseconds rekey_after_time = std::chrono::seconds(120);
  std::chrono::nanoseconds reject_after_time = std::chrono::seconds(180);
  std::chrono::nanoseconds rekey_attempt_time = std::chrono::seconds(90);
  std::chrono::nanoseconds rekey_timeout = std::chrono::seconds(5);
  std::chrono::nanoseconds keepalive_timeout = std::chrono::seconds(10);
  std::chrono::nanoseconds cookie_refresh_time = std::chrono::seconds(120);
  std::chrono::nanoseconds handshake_initiation_rate = std::chrono::milliseconds(20);
  // One second of persistent_keepalive_interval.
  std::chrono::nanoseconds keepalive_unit = std::chrono::seconds(1);
  std::uint64_t rekey_after_messages = std::uint64_t{1} << 60;
  std::uint64_t reject_after_messages = ~std::uint64_t{0} - (std::uint64_t{1} << 13);  // 2^64 - 2^13 - 1

  // Every duration divided by `factor` (the initiation rate limit excepted).
  Timings Scaled(double factor) const;
};

enum class LogLevel { kSilent, kError, kVerbose };

// Where the device's log lines go: each function gets one line without prefix or newline.
struct Logger {
  std::function<void(const std::string&)> verbose;
  std::function<void(const std::string&)> error;
};
// A logger writing through the process logger with `prefix` before each line.
Logger MakeLogger(LogLevel level, std::string prefix);

struct DeviceOptions {
  Timings timings;
  // Handshake messages waiting in the queue from which the device counts itself under load and
  // demands cookies; it stays under load for a second after.
  std::size_t under_load_queue_len = 128;
};

class Device {
 public:
  Device(std::shared_ptr<TunDevice> tun, std::shared_ptr<Bind> bind, Logger logger, DeviceOptions options = {});
  ~Device();  // closes
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Applies configuration text; lines before a failing line stay applied.
  base::Error IpcSet(std::string_view text);
  // The current configuration and state.
  base::Result<std::string> IpcGet();

  // Opens the bind and starts the peers; idempotent.
  base::Error Up();
  base::Error Down();
  // Brings the device down and closes its TUN device and bind; idempotent.
  void Close();
  bool IsClosed() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace velmor::wireguard
