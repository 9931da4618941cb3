/*
 * Opens a kernel TUN interface and serves it to the engine one packet per read. The descriptor is
 * non-blocking: a reader with nothing to read sleeps in poll on both the device and an eventfd,
 * and Close writes to that eventfd to wake it. The atomic closed_ flag is what readers, writers
 * and the event loop check. Close leaves both descriptors open until the destructor runs, so a
 * thread still inside Read does not see its descriptor number reused.
 */
#include "wireguard/kernel_tun.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "base/error.h"

namespace velmor::wireguard {
namespace {

base::Error Errno(std::string_view op) { return base::Error::New(fmt::format("{}: {}", op, base::ErrnoText(errno))); }

class KernelTun final : public TunDevice {
 public:
  KernelTun(int fd, int wake, std::string name, int mtu) : fd_(fd), wake_(wake), name_(std::move(name)), mtu_(mtu) {}
  ~KernelTun() override {
    (void)Close();
    ::close(fd_);
    ::close(wake_);
  }

  // Fills just the first buffer, from `offset` on, and returns 1. It blocks until a packet
  // arrives, the device is closed or a call fails.
  base::Result<int> Read(std::span<const std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                         std::size_t offset) override {
    for (;;) {
      if (closed_.load()) return ErrTunClosed;
      ssize_t n = ::read(fd_, bufs[0].data() + offset, bufs[0].size() - offset);
      if (n >= 0) {
        sizes[0] = static_cast<std::size_t>(n);
        return 1;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return Errno("read tun");
      // The wake eventfd is not drained, so once Close has written to it each later poll returns
      // at once and the loop reaches the closed_ check.
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return Errno("poll tun");
    }
  }

  base::Result<int> Write(std::span<const std::span<const std::uint8_t>> bufs, std::size_t offset) override {
    int n = 0;
    for (auto b : bufs) {
      if (closed_.load()) return ErrTunClosed;
      // EINVAL and EIO drop that one packet, which still counts in n, and the batch goes on.
      // Another error ends the batch.
      if (::write(fd_, b.data() + offset, b.size() - offset) < 0 && errno != EINVAL && errno != EIO) {
        return Errno("write tun");
      }
      ++n;
    }
    return n;
  }

  int BatchSize() const override { return 1; }
  base::Result<int> MTU() const override { return mtu_; }
  base::Result<std::string> Name() const override { return name_; }
  int File() const override { return fd_; }

  // The first call reports kUp. The next one blocks until Close and then returns nullopt, which
  // ends the event loop.
  std::optional<TunEvent> NextEvent() override {
    std::unique_lock l(mu_);
    if (!sent_up_) {
      sent_up_ = true;
      return TunEvent::kUp;
    }
    cv_.wait(l, [&] { return closed_.load(); });
    return std::nullopt;
  }

  base::Error Close() override {
    // The exchange lets one caller do the wake-up, so the destructor may call Close again. The
    // flag is set before the write so that a woken reader finds it.
    if (!closed_.exchange(true)) {
      std::uint64_t one = 1;
      // Fails only when the eventfd's counter is full, which wakes the reader just the same.
      [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
      // closed_ changes outside mu_. Without this lock the notify could fall between a waiter's
      // check and its sleep, and be lost.
      std::lock_guard l(mu_);
      cv_.notify_all();
    }
    return {};
  }

 private:
  const int fd_;
  const int wake_;
  const std::string name_;
  const int mtu_;
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool sent_up_ = false;
};

}  // namespace

base::Result<std::shared_ptr<TunDevice>> CreateKernelTun(const std::string& name, int mtu) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Errno("open /dev/net/tun");
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  // IFNAMSIZ counts the terminator, so 15 characters fit. The zeroed ifreq supplies that
  // terminator.
  if (name.size() >= IFNAMSIZ) {
    ::close(fd);
    return base::Error::New("TUN name too long: " + name);
  }
  std::memcpy(ifr.ifr_name, name.c_str(), name.size());
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    // Taken before close, which may overwrite errno.
    auto err = Errno("TUNSETIFF");
    ::close(fd);
    return err;
  }
  // The MTU request goes to a socket, not to the TUN descriptor; this one serves no other purpose.
  int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq mreq{};
  // TUNSETIFF writes back the name the kernel chose, so a pattern such as "tun%d" has become a
  // real name here.
  std::memcpy(mreq.ifr_name, ifr.ifr_name, IFNAMSIZ);
  mreq.ifr_mtu = mtu;
  const bool mtu_ok = sock >= 0 && ::ioctl(sock, SIOCSIFMTU, &mreq) == 0;
  auto mtu_err = mtu_ok ? base::Error() : Errno("set MTU");
  if (sock >= 0) ::close(sock);
  if (!mtu_ok) {
    ::close(fd);
    return mtu_err;
  }
  int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) {
    ::close(fd);
    return Errno("eventfd");
  }
  // From here the object owns both descriptors.
  return std::shared_ptr<TunDevice>(std::make_shared<KernelTun>(fd, wake, ifr.ifr_name, mtu));
}

}  // namespace velmor::wireguard
