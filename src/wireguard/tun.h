// The tunnel-device contract between the WireGuard engine and whatever carries its plaintext
// packets (the user-space network stack in the relay, a test double in tests).
//
// Calls block: the engine runs a reader thread on Read and writes from its receive path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"

namespace velmor::wireguard {

enum class TunEvent { kUp, kDown, kMTUUpdate };

// Returned by Read and Write after Close ("file already closed", as the platform says it).
inline const base::Error ErrTunClosed = base::Error::New("file already closed");

class TunDevice {
 public:
  virtual ~TunDevice() = default;

  // Waits for outgoing packets and copies up to BatchSize() of them into bufs[i] from `offset`
  // on, storing each length in sizes[i]. Returns the number of packets.
  virtual base::Result<int> Read(std::span<const std::span<std::uint8_t>> bufs,
                                 std::span<std::size_t> sizes, std::size_t offset) = 0;
  // Hands each buffer's bytes from `offset` on to the device as an incoming packet. Returns the
  // number of buffers taken.
  virtual base::Result<int> Write(std::span<const std::span<const std::uint8_t>> bufs,
                                  std::size_t offset) = 0;
  virtual int BatchSize() const = 0;
  virtual base::Result<int> MTU() const = 0;
  virtual base::Result<std::string> Name() const = 0;
  // The operating-system file descriptor behind the device, or -1 for none.
  virtual int File() const { return -1; }
  // Waits for the next event; nullopt once the device is closed and the queue is drained.
  virtual std::optional<TunEvent> NextEvent() = 0;
  // Idempotent; releases every waiter.
  virtual base::Error Close() = 0;
};

}  // namespace velmor::wireguard
