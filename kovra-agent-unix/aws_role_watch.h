// What the daemon does when a request changed the selected AWS role: for a
// new role the credentials file must exist (else the selection goes back to
// `previous`) and the temporary credentials are fetched; when none is
// selected the daemon's block is removed from the file, if there is one.
#pragma once

#include <memory>

#include "errors/error.h"
#include "kovra-agent-unix/aws_credentials_writer.h"
#include "secsh/agent/agent.h"

namespace kovra::agentunix {

// Handles a change of `agent`'s selected AWS role from `previous` to `role`
// (null: cleared) with the daemon's credentials writer (null: only the file
// check runs, on an empty path). An error has been written to standard
// error and must end the connection with its text.
Status HandleAwsRoleChange(AwsCredentialsWriter* writer, const std::shared_ptr<agent::Agent>& agent,
                           const std::shared_ptr<const agent::RoleInfo>& role,
                           const std::shared_ptr<const agent::RoleInfo>& previous);

}  // namespace kovra::agentunix
