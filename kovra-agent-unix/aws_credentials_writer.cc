/*
 * Keeps the credentials file supplied with temporary tokens for the selected role, from one
 * background thread. A request queues a cycle in pending_; run takes it, and runCycle fetches,
 * writes and queues the next one ahead of the expiry, or clears the role and the block on failure.
 * generation_ rises with each request or stop, so an overtaken cycle can tell that its result is
 * stale. timer_mu_ guards this state and file_mu_ the file. fetchAndWrite takes timer_mu_ while
 * holding file_mu_, so they must not be taken in the opposite order.
 */
#include "kovra-agent-unix/aws_credentials_writer.h"

#include <algorithm>

#include "kovra-agent-unix/aws_credentials_file.h"
#include "kovra-agent-unix/aws_credentials_io.h"
#include "utils/logging/std_log.h"

namespace kovra::agentunix {

// Both functions hold a share of the agent, which keeps it alive for as long as a queued or
// running cycle refers to it.
AwsCredentialsWriter::RoleSelection AwsCredentialsWriter::SelectionOf(std::shared_ptr<agent::Agent> agent) {
  return RoleSelection{
      .get = [agent] { return agent->GetSelectedAWSRole(); },
      .clear = [agent] { (void)agent->SelectAWSRole(""); },
  };
}

// The thread may enter run at once, so thread_ has to be declared after all members that run uses.
AwsCredentialsWriter::AwsCredentialsWriter(std::string path, RestClientSource rest_client)
    : path_(std::move(path)), rest_client_(std::move(rest_client)), thread_([this] { run(); }) {}

AwsCredentialsWriter::~AwsCredentialsWriter() {
  {
    std::lock_guard lock(timer_mu_);
    shutting_down_ = true;
    pending_.reset();
    // Makes a cycle still in progress stale, so it neither writes the file nor queues another. The
    // join below still waits for its fetch to return.
    ++generation_;
  }
  timer_cv_.notify_all();
  thread_.join();
}

void AwsCredentialsWriter::FetchTemporaryToken(RoleSelection selection) {
  // Without a selected role nothing changes; a cycle queued earlier stays queued.
  if (!selection.get || !selection.get()) return;
  {
    std::lock_guard lock(timer_mu_);
    ++generation_;
    // Replaces any queued cycle and is due now, so the thread starts on it as soon as it wakes.
    pending_ = Pending{std::move(selection), std::chrono::steady_clock::now()};
  }
  timer_cv_.notify_all();
}

void AwsCredentialsWriter::StopTimer() {
  {
    std::lock_guard lock(timer_mu_);
    // Needed as well as the reset: a running cycle has already taken pending_, and only the
    // changed number tells it to stop.
    ++generation_;
    pending_.reset();
  }
  timer_cv_.notify_all();
}

uint64_t AwsCredentialsWriter::CompletedCyclesForTesting() const {
  std::lock_guard lock(timer_mu_);
  return completed_cycles_;
}

bool AwsCredentialsWriter::isCurrent(uint64_t generation) {
  std::lock_guard lock(timer_mu_);
  return generation == generation_;
}

void AwsCredentialsWriter::run() {
  std::unique_lock lock(timer_mu_);
  while (!shutting_down_) {
    if (!pending_) {
      // Every wake-up goes back to the top, so spurious ones are harmless and a changed pending_
      // or a shutdown is noticed.
      timer_cv_.wait(lock);
      continue;
    }
    if (pending_->due > std::chrono::steady_clock::now()) {
      timer_cv_.wait_until(lock, pending_->due);
      continue;
    }
    const RoleSelection selection = std::move(pending_->selection);
    pending_.reset();
    // Read under the same lock that took pending_, so any later request or stop gives a different
    // number.
    const uint64_t generation = generation_;
    // Released for the network and file work, and because the cycle locks timer_mu_ itself, which
    // would deadlock here.
    lock.unlock();
    runCycle(selection, generation);
    lock.lock();
    ++completed_cycles_;
  }
}

void AwsCredentialsWriter::runCycle(const RoleSelection& selection, uint64_t generation) {
  // The selection is read afresh: it may have changed since the timer was set.
  const std::shared_ptr<const agent::RoleInfo> role = selection.get();
  if (!role) return;

  auto written = fetchAndWrite(role->name, role->id, generation);
  // Three outcomes: an error, an empty value when the cycle was overtaken before writing, or the
  // expiry of the token written.
  if (written && !*written) return;  // replaced or stopped meanwhile
  if (!written) {
    // A newer selection, or a clear, owns the file now.
    if (!isCurrent(generation)) return;
    selection.clear();
    StopTimer();
    // A null token removes the block; the role name is not used then.
    if (auto removed = ModifyConfigFile("", nullptr); !removed) {
      stdlog::Printf("Failed to modify aws config file: {}\n", removed.error().Message());
    }
    stdlog::Printf(">SSH_AGENT_FAILURE: {}\n", fmt::format("Failed to fetch AWS token: {}", written.error().Message()));
    return;
  }

  // 120 seconds before the expiry, or at once when that has passed.
  const auto left = (*written)->ToSysTime() - Clock::now() - kRefreshMargin;
  // A token valid for another 3600 seconds is refreshed in 3480; with 60 left the difference is
  // negative and max makes it zero. The steady clock keeps the delay unaffected by later changes
  // of the system time.
  const auto due = std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::max(left, Clock::duration::zero()));
  std::lock_guard lock(timer_mu_);
  // Checked under the lock that guards pending_, so a selection made during this cycle is not
  // overwritten by its follow-up.
  if (generation != generation_ || shutting_down_) return;
  pending_ = Pending{selection, due};
  // The refresh thread is the caller: it looks at pending_ again before it waits.
}

Result<std::optional<model::Time>> AwsCredentialsWriter::fetchAndWrite(std::string_view role_name,
                                                                      std::string_view role_id,
                                                                      std::optional<uint64_t> generation) {
  const std::shared_ptr<agent::clients::AgentRestClient> client = rest_client_ ? rest_client_() : nullptr;
  Result<model::AWSTokenResponse> token =
      client ? client->GetAWSTemporaryToken(role_id) : Result<model::AWSTokenResponse>(Fail("Not logged in"));
  if (!token) {
    stdlog::Printf("Failed to fetch temporary AWS token: {}", token.error().Message());
    return std::unexpected(token.error());
  }
  // Taken only after the fetch, so a slow server does not hold up other edits of the file.
  std::lock_guard lock(file_mu_);
  // Checked with the file locked, so a token overtaken during the fetch is not written. Without a
  // generation, as in the synchronous call, the write goes ahead regardless.
  if (generation && !isCurrent(*generation)) return std::optional<model::Time>();
  auto expiry = modifyLocked(role_name, &*token);
  if (!expiry) return std::unexpected(expiry.error());
  if (!*expiry) return Fail("Config file modification failed");
  return expiry;
}

// Writes the token once in the caller's thread and queues no refresh.
Result<model::Time> AwsCredentialsWriter::FetchTemporaryTokenSync(std::string_view role_name, std::string_view role_id) {
  auto expiry = fetchAndWrite(role_name, role_id, std::nullopt);
  if (!expiry) return std::unexpected(expiry.error());
  if (!*expiry) return Fail("Config file modification failed");
  return **expiry;
}

Result<std::optional<model::Time>> AwsCredentialsWriter::ModifyConfigFile(std::string_view role_name,
                                                                         const model::AWSTokenResponse* token) {
  std::lock_guard lock(file_mu_);
  return modifyLocked(role_name, token);
}

Result<std::optional<model::Time>> AwsCredentialsWriter::modifyLocked(std::string_view role_name,
                                                                     const model::AWSTokenResponse* token) {
  // Read anew for each edit, so changes the user made since the last one are kept. A file that
  // does not exist is an error; it is not created.
  auto file = ReadCredentialsFile(path_);
  if (!file) return std::unexpected(file.error());
  std::optional<AwsCredentialsBlock> block;
  mode_t mode = file->mode;
  if (token != nullptr) {
    block = AwsCredentialsBlock{
        .role_name = std::string(role_name),
        .expires = LocalExpiryText(token->Expires.ToSysTime()),
        .access_key_id = token->AccessKeyID,
        .secret_access_key = token->SecretAccessKey,
        .session_token = token->SessionToken,
    };
  }
  if (auto st = ReplaceCredentialsFile(*file, EditAwsCredentials(file->text, block), mode); !st) {
    return std::unexpected(st.error());
  }
  if (token == nullptr) return std::optional<model::Time>();
  return std::optional<model::Time>(token->Expires);
}

}  // namespace kovra::agentunix
