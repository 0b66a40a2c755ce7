/*
 * Sets and reads limits of the whole process through Linux calls and asks the kernel who is at the
 * other end of a socket. No state is kept here. Functions that return a Status or Result turn a
 * failed call into an error with its errno text, while the two descriptor functions fall back to
 * 1024.
 */
#include "platform/process_guard.h"

#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "platform/errno_error.h"

namespace kovra::platform {

Status DisableCoreDumps() {
  // The hard limit goes to 0 too, so an unprivileged process cannot raise it again.
  const rlimit none{0, 0};
  if (::setrlimit(RLIMIT_CORE, &none) != 0) return Fail("setrlimit", ErrnoError(errno));
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return Fail("prctl", ErrnoError(errno));
  return {};
}

size_t RaiseDescriptorLimit(size_t ceiling) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  const rlim_t wanted = limit.rlim_max == RLIM_INFINITY ? static_cast<rlim_t>(ceiling)
                                                        : std::min(limit.rlim_max, static_cast<rlim_t>(ceiling));
  // The limit is not lowered: soft 8192 with ceiling 4096 gives wanted 4096, and 8192 stays in
  // force.
  if (wanted > limit.rlim_cur) {
    rlimit raised = limit;
    raised.rlim_cur = wanted;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? ceiling : static_cast<size_t>(limit.rlim_cur);
}

size_t DescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  return limit.rlim_cur == RLIM_INFINITY ? SIZE_MAX : static_cast<size_t>(limit.rlim_cur);
}

Result<uid_t> PeerUid(int socket_fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return Fail("getsockopt SO_PEERCRED", ErrnoError(errno));
  }
  return cred.uid;
}

uid_t EffectiveUid() { return ::geteuid(); }

void Wipe(std::span<uint8_t> bytes) {
  if (!bytes.empty()) ::explicit_bzero(bytes.data(), bytes.size());
}

}  // namespace kovra::platform
