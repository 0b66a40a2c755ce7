#include "kovra-agent-unix/aws_role_watch.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace kovra::agentunix {
namespace {

struct State {
  std::mutex mu;
  std::string path;
  AwsCredentialsHooks hooks;
};

State& state() {
  static State s;
  return s;
}

}  // namespace

void SetAwsCredentialsPath(std::string path) {
  std::lock_guard lock(state().mu);
  state().path = std::move(path);
}

const std::string& AwsCredentialsPath() { return state().path; }

void SetAwsCredentialsHooks(AwsCredentialsHooks hooks) {
  std::lock_guard lock(state().mu);
  state().hooks = std::move(hooks);
}

Status HandleAwsRoleChange(std::shared_ptr<const agent::RoleInfo> role) {
  AwsCredentialsHooks hooks;
  std::string path;
  {
    std::lock_guard lock(state().mu);
    hooks = state().hooks;
    path = state().path;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const Error err = Error::New("stat " + path + ": " + std::strerror(errno));
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    if (hooks.stop_timer) hooks.stop_timer();
    return Fail(err);
  }
  if (role) {
    if (hooks.fetch) hooks.fetch(std::move(role));
    return {};
  }
  if (hooks.stop_timer) hooks.stop_timer();
  if (hooks.remove_block) {
    if (auto removed = hooks.remove_block(); !removed) {
      std::fprintf(stderr, "%s\n", removed.error().Message().c_str());
      return removed;
    }
  }
  return {};
}

}  // namespace kovra::agentunix
