// AwsCredentialsWriter: keeps the daemon's block in the user's AWS
// credentials file filled with temporary credentials for the selected AWS
// role, fetched from the server and fetched again 120 seconds before they
// expire, for as long as the role stays selected. A failed fetch clears the
// selection and the block.
//
//   AwsCredentialsWriter writer(path, [] { return current_rest_client(); });
//   writer.FetchTemporaryToken(AwsCredentialsWriter::SelectionOf(agent));
//   ...
//   writer.StopTimer();
//   writer.ModifyConfigFile("", nullptr);  // removes the block
//
// One refresh thread per writer waits for the single timer and runs the
// fetches, so a selection request never waits for the server. Setting a new
// timer, StopTimer and a new FetchTemporaryToken all replace the pending one;
// a fetch that was running when its cycle was replaced or stopped writes
// nothing. File rewrites are serialised by the credentials-file lock; the
// timer has its own lock; no lock is held during a server call.
//
// Ownership: owns the refresh thread (stopped and joined on destruction);
// takes the REST client from `rest_client` afresh for each fetch and keeps
// the selection of the running cycle.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "errors/error.h"
#include "secsh/agent/agent.h"
#include "secsh/agent/clients/rest_client.h"
#include "utils/model/aws.h"
#include "utils/model/time.h"

namespace kovra::agentunix {

class AwsCredentialsWriter {
 public:
  using RestClientSource = std::function<std::shared_ptr<agent::clients::AgentRestClient>()>;
  using Clock = std::chrono::system_clock;

  // The AWS role selection a refresh cycle follows: read afresh when a timer
  // fires, cleared when a fetch fails.
  struct RoleSelection {
    std::function<std::shared_ptr<const agent::RoleInfo>()> get;
    std::function<void()> clear;
  };
  // The agent's selected AWS role (read and cleared under its lock).
  static RoleSelection SelectionOf(std::shared_ptr<agent::Agent> agent);

  // How long before the credentials expire they are fetched again.
  static constexpr std::chrono::seconds kRefreshMargin{120};

  AwsCredentialsWriter(std::string path, RestClientSource rest_client);
  ~AwsCredentialsWriter();
  AwsCredentialsWriter(const AwsCredentialsWriter&) = delete;
  AwsCredentialsWriter& operator=(const AwsCredentialsWriter&) = delete;

  const std::string& path() const { return path_; }

  // Starts a refresh cycle for the selected role and returns at once; does
  // nothing when no role is selected.
  void FetchTemporaryToken(RoleSelection selection);
  // Stops the refresh timer; a cycle waiting on it ends without fetching.
  void StopTimer();

  // Rewrites the file: with a token, writes or refreshes the block and
  // returns the token's expiry; without one, removes the block and returns
  // nullopt. Errors of the file are returned as they are.
  Result<std::optional<model::Time>> ModifyConfigFile(std::string_view role_name,
                                                      const model::AWSTokenResponse* token);
  // Fetches a token for the role with the current REST client and writes it.
  Result<model::Time> FetchTemporaryTokenSync(std::string_view role_name, std::string_view role_id);

  // For tests: the number of cycles the refresh thread has finished.
  uint64_t CompletedCyclesForTesting() const;

 private:
  struct Pending {
    RoleSelection selection;
    std::chrono::steady_clock::time_point due;
  };

  void run();
  void runCycle(const RoleSelection& selection, uint64_t generation);
  // Fetch and write; nullopt when the cycle was replaced or stopped before
  // anything was written.
  Result<std::optional<model::Time>> fetchAndWrite(std::string_view role_name, std::string_view role_id,
                                                   std::optional<uint64_t> generation);
  Result<std::optional<model::Time>> modifyLocked(std::string_view role_name, const model::AWSTokenResponse* token);
  bool isCurrent(uint64_t generation);

  const std::string path_;
  const RestClientSource rest_client_;

  std::mutex file_mu_;  // the credentials-file lock; taken before timer_mu_

  mutable std::mutex timer_mu_;  // the refresh-timer lock: the fields below
  std::condition_variable timer_cv_;
  std::optional<Pending> pending_;
  uint64_t generation_ = 0;  // bumped whenever the running cycle is replaced or stopped
  uint64_t completed_cycles_ = 0;
  bool shutting_down_ = false;

  std::thread thread_;  // last: starts once everything above exists
};

}  // namespace kovra::agentunix
