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
                           const std::shared_ptr<const agent::RoleInfo>& role) {
  if (auto exists = StatCredentialsFile(writer ? writer->path() : std::string()); !exists) {
    if (writer) writer->StopTimer();
    return report(exists.error());
  }
  if (!writer) return {};
  if (role) {
    writer->FetchTemporaryToken(AwsCredentialsWriter::SelectionOf(agent));
    return {};
  }
  writer->StopTimer();
  if (auto removed = writer->ModifyConfigFile("", nullptr); !removed) return report(removed.error());
  return {};
}

}  // namespace kovra::agentunix
