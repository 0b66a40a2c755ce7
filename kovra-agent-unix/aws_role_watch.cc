#include "kovra-agent-unix/aws_role_watch.h"

#include <cstdio>

#include "kovra-agent-unix/aws_credentials_io.h"

namespace kovra::agentunix {
namespace {

Status report(const Error& err) {
  std::fprintf(stderr, "%s\n", err.Message().c_str());
  std::fflush(stderr);
  return Fail(err);
}

}  // namespace

Status HandleAwsRoleChange(AwsCredentialsWriter* writer, const std::shared_ptr<agent::Agent>& agent,
                           const std::shared_ptr<const agent::RoleInfo>& role,
                           const std::shared_ptr<const agent::RoleInfo>& previous) {
  if (!role) {
    // Cleared (login and logout clear it too): with no file there is no
    // block to remove, and nothing to fail.
    if (writer) writer->StopTimer();
    auto exists = CredentialsFileExists(writer ? writer->path() : std::string());
    if (!exists) return report(exists.error());
    if (!writer || !*exists) return {};
    if (auto removed = writer->ModifyConfigFile("", nullptr); !removed) return report(removed.error());
    return {};
  }
  if (auto exists = StatCredentialsFile(writer ? writer->path() : std::string()); !exists) {
    if (writer) writer->StopTimer();
    // The selection failed: the one before it stays.
    agent->ReplaceSelectedAWSRole(role, previous);
    return report(exists.error());
  }
  if (!writer) return {};
  writer->FetchTemporaryToken(AwsCredentialsWriter::SelectionOf(agent));
  return {};
}

}  // namespace kovra::agentunix
