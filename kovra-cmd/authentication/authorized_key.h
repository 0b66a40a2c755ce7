// The user's own SSH public key, registered with the server as a short-lived
// authorized key so that the server's bastion lets the user's SSH client in.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "errors/error.h"
#include "secsh/agent/clients/oauth_client.h"
#include "secsh/agent/http/https_client.h"
#include "secsh/public_key.h"

namespace kovra::cmd {

// Seconds a registration lives on the server.
inline constexpr int64_t kAuthorizedKeyLifetime = 300;
// A registration with this many seconds left or fewer is replaced.
inline constexpr int64_t kAuthorizedKeyMinimumLeft = 59;

// Reads the public key file (one authorized-key line, or an RFC 4716 file).
// Errors: "failed to open public key file: ...", "failed to read public key:
// ...", "empty public key file", "failed to decode public key: ...".
Result<secsh::PublicKeyPtr> ReadPublicKey(const std::string& path);

// Makes sure `key` is registered for the user with more than 59 seconds left:
// a registration of the same key type and blob (whatever its comment) is
// kept, a stale one is deleted and registered anew. After a registration it
// waits `syncWait` for the server's caches.
// Errors: "failed to fetch authorized keys: ...", "failed to encode public
// key to authorized key format: ...", "failed to register authorized key: ...".
Status SetupAuthorizedKey(const std::shared_ptr<agent::http::AgentHttpsClient>& https,
                          const std::shared_ptr<agent::clients::AgentOAUTHClient>& oauth, const secsh::PublicKey& key,
                          const std::string& public_key_path,
                          std::chrono::milliseconds sync_wait = std::chrono::seconds(1));

}  // namespace kovra::cmd
