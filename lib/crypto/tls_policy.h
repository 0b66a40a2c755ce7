// What the program's own TLS connections ask of a server, whatever library or
// system component makes the connection: one policy value (minimum version,
// preferred key-exchange groups, trust roots, verification) and the verify
// outcome in the project's own terms. The transports above never see a
// library's verify codes.
//
//   crypto::TlsPolicy policy{.groups = crypto::AgentTlsGroups()};
//   policy.roots.emplace().push_back(der);            // only this root from now on
//
// Plain values, copied freely.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kovra::crypto {

enum class TlsVersion { kTls12, kTls13 };

struct TlsPolicy {
  TlsVersion min_version = TlsVersion::kTls12;
  // Key-exchange groups offered, in order of preference ("P-521", "X25519",
  // ...); empty: the library's default list.
  std::vector<std::string> groups{};
  // DER certificates trusted instead of the system's roots; nullopt: the
  // system's roots. A root may be a server's own (leaf) certificate, pinned.
  std::optional<std::vector<std::vector<uint8_t>>> roots{};
  // Certificate verification (chain and host name). Off only for a probe that
  // must see an untrusted server's certificate.
  bool verify_peer = true;
};

// P-521, X25519, P-384, P-256: the groups the agents offer.
const std::vector<std::string>& AgentTlsGroups();

// What verification of a server concluded.
enum class TlsVerifyOutcome {
  kOk,                // chain to a trusted root (and, where checked, the host name)
  kUnknownAuthority,  // the chain ends at no trusted root
  kFailed,            // any other verification failure (expired, bad name, ...)
};

// What a completed handshake showed: the certificates as the server sent
// them (DER, leaf first) and the outcome of the chain verification (the host
// name is the transport's to check).
struct TlsPeer {
  std::vector<std::vector<uint8_t>> certificates;
  TlsVerifyOutcome chain = TlsVerifyOutcome::kFailed;
};

}  // namespace kovra::crypto
