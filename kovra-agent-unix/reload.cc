/*
 * Handles one reload request: decodes a path, loads that configuration and hands the daemon new
 * agent parameters. A request that does not decode comes back as an error, while every later
 * problem becomes an encoded failure reply, which is an ordinary result to the caller. The daemon
 * is touched only by the last step, so a bad file or certificate returns before InitAgent is
 * called.
 */
#include "kovra-agent-unix/reload.h"

#include <fmt/format.h>

#include "kovra-agent-unix/configuration.h"
#include "kovra-agent-unix/daemon.h"
#include "secsh/agent/messages.h"
#include "utils/logging/std_log.h"

namespace kovra::agentunix {
namespace {

std::vector<uint8_t> failure(const std::string& text) {
  stdlog::Printf(">SSH_AGENT_FAILURE: {}\n", text);
  return agent::FailureReply{text}.Encode();
}

}  // namespace

Result<std::vector<uint8_t>> ProcessUnixAgentMessage(secsh::Reader& request, const CurrentAgent& current,
                                                     Daemon& daemon) {
  // Consumes the type byte so that Decode starts at what follows it.
  auto type = request.ReadU8();
  if (!type) return std::unexpected(type.error());
  stdlog::Print("<SSH2_AGENTC_RELOAD_REQUEST");
  auto reload = agent::ReloadRequest::Decode(request);
  if (!reload) return std::unexpected(reload.error());
  const std::string& path = reload->text;

  auto config = LoadRequestedConfiguration(path);
  // The detailed cause goes to the log only; the reply carries a general text.
  if (!config) {
    stdlog::Printf("Failed to read configuration file: {}\n", config.error().Message());
    return failure("Failed to read configuration file");
  }

  // Works on a copy, so fields not assigned below keep their start-up values. The server address
  // and certificate are cleared first: otherwise a file without trusted servers would keep the
  // previous ones.
  AgentParams params = current.params;
  params.url.clear();
  params.cert.reset();
  if (!config->trusted_servers.empty()) {
    const TrustedServer& server = config->trusted_servers.front();
    params.url = server.url;
    stdlog::Printf("Kovra server base URL: {}", params.url);
    if (!server.tls_cert.empty()) {
      auto der = DecodeServerCertificate(server.tls_cert);
      if (!der) {
        const std::string text = fmt::format("Failed to decode trusted Kovra server '{}' certificate: {}\n",
                                             server.url, der.error().Message());
        stdlog::Print(text);
        return failure(text);
      }
      params.cert = std::move(*der);
    }
  }
  params.id = config->id;
  params.secret = config->secret;
  params.config_file_name = path;

  if (auto st = daemon.InitAgent(params); !st) {
    return failure(fmt::format("Failed to reload configuration: {}", st.error().Message()));
  }
  stdlog::Print(">SSH_AGENT_SUCCESS");
  return agent::SuccessReply{}.Encode();
}

}  // namespace kovra::agentunix
