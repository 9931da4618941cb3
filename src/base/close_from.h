// Closing every descriptor a child would otherwise inherit, between fork and exec.
#pragma once

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace velmor::base {

// Closes every descriptor from `first` up; 0 on success. Async-signal-safe: for a child between
// fork and exec, where descriptors opened without close-on-exec (Asio's sockets) must not reach
// the program.
inline int CloseFrom(int first) {
  if (syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, 0U) == 0) return 0;
  if (errno != ENOSYS) return -1;
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0) return -1;
  const rlim_t last = r.rlim_cur == RLIM_INFINITY ? 1 << 20 : r.rlim_cur;
  for (rlim_t fd = static_cast<rlim_t>(first); fd < last; fd++) close(static_cast<int>(fd));
  return 0;
}

}  // namespace velmor::base
