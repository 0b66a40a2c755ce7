// Process-wide protections of a daemon that holds keys and tokens, and the
// credentials of a socket's peer.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <span>

#include "errors/error.h"

namespace kovra::platform {

// No core file (core size limit 0) and no ptrace or /proc memory access by
// other processes of the same user (not dumpable).
Status DisableCoreDumps();

// Raises the soft limit of open descriptors to the hard limit (at most
// `ceiling`) and returns the soft limit in force.
size_t RaiseDescriptorLimit(size_t ceiling);
// The soft limit of open descriptors in force (SIZE_MAX when unlimited).
size_t DescriptorLimit();

// The user id of the process at the other end of a UNIX-domain socket.
Result<uid_t> PeerUid(int socket_fd);

// The effective user id of this process.
uid_t EffectiveUid();

// Overwrites memory that held secrets; never optimised away.
void Wipe(std::span<uint8_t> bytes);

}  // namespace kovra::platform
