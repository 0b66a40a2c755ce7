/*
 * Assembles an agent from start-up parameters, working from the transport upwards. One HTTPS
 * client is created and given its extra root certificates, then the OAuth client and the server
 * services are built on it. The agent and its authorizer share that OAuth client. Failures are
 * printed and returned, and the result is handed back without being installed anywhere.
 */
#include "kovra-agent-unix/current_agent.h"

#include <cstdio>

#include <fmt/format.h>

#include "authorizer/errors.h"
#include "kovra-agent-unix/login_notice.h"
#include "secsh/agent/clients/oauth_client.h"
#include "secsh/agent/clients/server_services.h"
#include "secsh/agent/http/https_client.h"
#include "version/version.h"

namespace kovra::agentunix {
namespace {

// The error's text and a line end on standard error, then the error.
std::unexpected<Error> report(Error err) {
  std::fprintf(stderr, "%s\n", err.Message().c_str());
  return Fail(err);
}

// An error that matches neither known kind still produces a notice, as kUnknown.
void loginErrorNotice(const Error& err) {
  LoginProblem problem = LoginProblem::kUnknown;
  if (err.Is(authorizer::ErrNoAccessToken())) {
    problem = LoginProblem::kNotLoggedIn;
  } else if (err.Is(authorizer::ErrAccessTokenExpired())) {
    problem = LoginProblem::kSessionExpired;
  }
  const std::string notice = LoginNotice(problem);
  std::fwrite(notice.data(), 1, notice.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

Result<BuiltAgent> BuildAgent(const AgentParams& params, std::function<void()> logout_notify) {
  const std::string user_agent = fmt::format("Kovra-SSH-Agent/{}", version::Version());
  auto https = agent::http::NewAgentHttpsClient(params.url, user_agent);
  if (!https) return report(Error::Wrap("Could not create HTTPS client", https.error()));

  // The three certificate sources are independent: each one given is added, and the first that
  // fails ends the build before any agent exists.
  if (params.cert) {
    if (auto st = (*https)->AddRootCA(*params.cert); !st) {
      return report(Error::Wrap("Could not add CA certificate", st.error()));
    }
  }
  if (!params.tls_cert_data.empty()) {
    if (auto st = (*https)->AddRootCAFromData(params.tls_cert_data); !st) {
      return report(Error::Wrap("Could not add CA certificate", st.error()));
    }
  }
  if (!params.tls_cert.empty()) {
    if (auto st = (*https)->AddRootCAFromFile(params.tls_cert); !st) {
      return report(Error::Wrap("Could not read CA certificate", st.error()));
    }
  }

  auto oauth = std::make_shared<agent::clients::AgentOAUTHClient>(*https, "kovra-ui", "", "/oauth-callback", "S256");
  auto services = agent::clients::MakeServerServices(*https, oauth);
  if (!services) return report(Error::New("Internal error"));

  agent::Agent::Options options;
  options.ApiClient = services->ca;
  options.Key = params.key;
  options.IdTypes = 5;
  options.RestClient = services->directory;
  options.TokenProvider = oauth;
  options.Version = std::string(version::Version());
  options.ConfigFileName = params.config_file_name;
  options.LoginNotify = [] {};
  options.LogoutNotify = std::move(logout_notify);
  options.LoginError = loginErrorNotice;
  // The id alone decides: a secret without an id is ignored, while an id with an empty secret
  // still sets both options.
  if (!params.id.empty()) {
    options.SignerId = params.id;
    options.SecretBase64 = params.secret;
  }
  BuiltAgent built;
  built.current.agent = agent::Agent::New(std::move(options));
  built.current.authorizer = std::make_shared<authorizer::AgentAuthorizer>(oauth);
  // Kept with the agent because the daemon later reads the key from here to start each
  // connection's context.
  built.current.params = params;
  built.rest = services->rest;
  return built;
}

}  // namespace kovra::agentunix
