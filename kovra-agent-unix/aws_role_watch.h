// What the daemon does when a request changed the selected AWS role: the
// credentials file must exist; then the temporary credentials are fetched
// for a new role, or the daemon's block is removed when none is selected.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "errors/error.h"
#include "secsh/agent/agent.h"

namespace kovra::agentunix {

// The AWS credentials file path, set once at start (may be empty).
void SetAwsCredentialsPath(std::string path);
const std::string& AwsCredentialsPath();

// The credentials writer's operations. Until one is installed, a role
// change only checks that the file exists.
struct AwsCredentialsHooks {
  // Starts the background fetch of temporary credentials for `role`.
  std::function<void(std::shared_ptr<const agent::RoleInfo> role)> fetch;
  // Stops the refresh timer.
  std::function<void()> stop_timer;
  // Removes the daemon's block from the file.
  std::function<Status()> remove_block;
};
void SetAwsCredentialsHooks(AwsCredentialsHooks hooks);

// Handles a change of the selected AWS role (null: cleared). An error is
// written to standard error and must end the connection with its text.
Status HandleAwsRoleChange(std::shared_ptr<const agent::RoleInfo> role);

}  // namespace kovra::agentunix
