/*
 * Reads the user's public key file and makes sure the server holds a fresh registration of that
 * key. The set-up fetches the registered keys, compares them by key type and blob, and then either
 * keeps a match or deletes it and registers the key again. It blocks the calling thread for the
 * network calls and, after a registration, for the sync wait.
 */
#include "kovra-cmd/authentication/authorized_key.h"

#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kovra-cmd/platform.h"
#include "secsh/agent/clients/rest_client.h"
#include "secsh/authorized_key.h"
#include "utils/logging/std_log.h"

namespace kovra::cmd {
namespace {

// The first two blank-separated words (key type and blob) of a key line.
std::vector<std::string> typeAndBlob(const std::string& line) {
  // Extraction skips runs of blanks, so "ssh-ed25519  AAAA me@host" gives "ssh-ed25519" and
  // "AAAA"; the comment is never read. A shorter line gives fewer than two words.
  std::istringstream words(line);
  std::vector<std::string> out;
  std::string word;
  while (out.size() < 2 && words >> word) out.push_back(word);
  return out;
}

// The file name part of a path, either separator.
std::string baseName(const std::string& path) {
  const std::size_t at = path.find_last_of(std::string("/") + platform::PathSeparator());
  return at == std::string::npos ? path : path.substr(at + 1);
}

}  // namespace

Result<secsh::PublicKeyPtr> ReadPublicKey(const std::string& path) {
  // Tells a file that could not be opened from one that opened but failed while being read.
  bool opened = false;
  auto content = platform::ReadFileIfExists(path, &opened);
  if (!content) return Fail(opened ? "failed to read public key" : "failed to open public key file", content.error());
  // A missing file is a successful read without content, so its error is made here.
  if (!*content) {
    return Fail("failed to open public key file", Error::New(fmt::format("open {}: no such file or directory", path)));
  }
  if ((*content)->empty()) return Fail("empty public key file");
  auto key = secsh::DecodeSSHAuthorizedKey(**content, "", "", "");
  if (!key) return Fail("failed to decode public key", key.error());
  return key;
}

Status SetupAuthorizedKey(const std::shared_ptr<agent::http::AgentHttpsClient>& https,
                          const std::shared_ptr<agent::clients::AgentOAUTHClient>& oauth, const secsh::PublicKey& key,
                          const std::string& public_key_path, std::chrono::milliseconds sync_wait) {
  agent::clients::AgentRestClient rest(https, oauth);
  stdlog::Printf("fetching user's authorized keys\n");
  auto registered = rest.GetUserAuthorizedKeys();
  if (!registered) return Fail("failed to fetch authorized keys", registered.error());
  auto line = secsh::EncodeSSHAuthorizedKey(key);
  if (!line) return Fail("failed to encode public key to authorized key format", line.error());
  const std::vector<std::string> mine = typeAndBlob(*line);

  for (const model::AuthorizedKey& candidate : *registered) {
    const std::vector<std::string> theirs = typeAndBlob(candidate.PublicKey);
    // The size test keeps two incomplete lines from counting as equal.
    if (theirs.size() < 2 || theirs != mine) continue;
    // With the limit at 59, a registration with 60 seconds left is kept and one with 59 is
    // replaced.
    if (candidate.ExpiresIn > kAuthorizedKeyMinimumLeft) {
      stdlog::Printf("authorized key registration is valid\n");
      return {};
    }
    stdlog::Printf("authorized key registration is not yet valid or has expired, deleting key {}\n", candidate.ID);
    // A failed deletion is only logged, and the new registration is still tried.
    if (auto st = rest.DeleteUserAuthorizedKey(candidate.ID); !st) {
      stdlog::Printf("failed to delete authorized key: {}\n", st.error().Message());
    }
    // Only the first matching registration is handled.
    break;
  }

  stdlog::Printf("registering authorized key for user\n");
  model::AuthorizedKey record;
  record.PublicKey = *line;
  record.ExpiresIn = kAuthorizedKeyLifetime;
  record.Name = baseName(public_key_path);
  record.Comment = "Registered by kovra-cmd";
  if (const std::string host = platform::HostName(); !host.empty()) record.Comment += " at " + host;
  if (auto st = rest.RegisterUserAuthorizedKey(record); !st) return Fail("failed to register authorized key", st.error());

  stdlog::Printf("waiting for role-store cache sync to complete\n");
  // Only a new registration waits; the early return above skips this.
  std::this_thread::sleep_for(sync_wait);
  return {};
}

}  // namespace kovra::cmd
