// The parts of TestServer that both builds share: reading the server's
// state file and the control calls. Starting and stopping the server and the
// control endpoint's socket are in test_server_posix.cc and
// test_server_windows.cc.
#include "tests/support/test_server.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace kovra::testing {
namespace {

std::string readWholeFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string userBody(std::string_view user) {
  nlohmann::json body = nlohmann::json::object();
  if (!user.empty()) body["user"] = std::string(user);
  return body.dump();
}

Status done(const Result<nlohmann::json>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace

Status TestServer::loadState(const std::string& state_path) {
  auto state = nlohmann::json::parse(readWholeFile(state_path), nullptr, false);
  if (state.is_discarded() || !state.is_object()) {
    return Fail("test server: unreadable state file");
  }
  auto text = [&](const char* key) { return state.value(key, std::string()); };
  base_url_ = text("base_url");
  untrusted_url_ = text("untrusted_url");
  control_url_ = text("control_url");
  bastion_port_ = state.value("bastion_port", 0);
  tcp_port_ = state.value("tcp_port", 0);
  ca_pem_ = text("ca_pem");
  cert_pem_ = text("cert_pem");
  untrusted_ca_pem_ = text("untrusted_ca_pem");
  untrusted_cert_pem_ = text("untrusted_cert_pem");
  ssh_ca_pub_ = text("ssh_ca_pub");
  ssh_ca_public_key_ = text("ssh_ca_public_key");
  if (state.contains("sentinel_urls") && state["sentinel_urls"].is_object()) {
    for (const auto& [kind, url] : state["sentinel_urls"].items()) {
      if (url.is_string()) sentinel_urls_[kind] = url.get<std::string>();
    }
  }
  auto port_of = [](const std::string& url) {
    auto colon = url.rfind(':');
    return colon == std::string::npos ? 0 : std::atoi(url.c_str() + colon + 1);
  };
  port_ = port_of(base_url_);
  control_port_ = port_of(control_url_);
  if (port_ == 0 || control_port_ == 0) {
    return Fail("test server: state file lacks its URLs");
  }
  return {};
}

std::string TestServer::SentinelUrl(std::string_view kind) const {
  auto it = sentinel_urls_.find(std::string(kind));
  return it == sentinel_urls_.end() ? std::string() : it->second;
}

Result<nlohmann::json> TestServer::controlJson(std::string_view method, std::string_view path,
                                               std::string_view body) const {
  auto answer = Control(method, path, body);
  if (!answer) return std::unexpected(answer.error());
  if (answer->status < 200 || answer->status > 299) {
    return Fail("control: " + std::string(path) + " answered " + std::to_string(answer->status) +
                ": " + answer->body);
  }
  auto json = nlohmann::json::parse(answer->body, nullptr, false);
  if (json.is_discarded()) return Fail("control: answer is not JSON");
  return json;
}

Status TestServer::AddFault(const nlohmann::json& fault) const {
  return done(controlJson("POST", "/faults", fault.dump()));
}

Status TestServer::ClearFaults() const { return done(controlJson("DELETE", "/faults")); }

Status TestServer::PatchScenario(const nlohmann::json& patch) const {
  return done(controlJson("POST", "/scenario", patch.dump()));
}

Result<nlohmann::json> TestServer::Scenario() const { return controlJson("GET", "/scenario"); }

Result<nlohmann::json> TestServer::State() const { return controlJson("GET", "/state"); }

Result<nlohmann::json> TestServer::Calls(int since) const {
  return controlJson("GET", "/calls?since=" + std::to_string(since));
}

Status TestServer::Reset() const { return done(controlJson("POST", "/reset")); }

Status TestServer::ExpireTokens(std::string_view user) const {
  return done(controlJson("POST", "/tokens/expire", userBody(user)));
}

Status TestServer::RevokeTokens(std::string_view user) const {
  return done(controlJson("POST", "/tokens/revoke", userBody(user)));
}

Status TestServer::SetHostService(std::string_view host_id, std::string_view address, int port,
                                  int connect_port) const {
  auto scenario = Scenario();
  if (!scenario) return std::unexpected(scenario.error());
  nlohmann::json hosts = (*scenario)["hosts"];
  for (auto& host : hosts) {
    if (host.value("id", std::string()) != host_id) continue;
    if (!host.contains("services") || host["services"].empty()) {
      return Fail("test server: host has no service");
    }
    auto& service = host["services"][0];
    service["address"] = std::string(address);
    service["port"] = port;
    if (connect_port != 0) {
      service["connect_to"] = "127.0.0.1:" + std::to_string(connect_port);
    } else {
      service.erase("connect_to");
    }
    return PatchScenario({{"hosts", hosts}});
  }
  return Fail("test server: no host " + std::string(host_id));
}

Result<nlohmann::json> TestServer::IssueToken(std::string_view user,
                                              const std::vector<std::string>& scopes) const {
  nlohmann::json body = {{"user", std::string(user)}};
  if (!scopes.empty()) body["scopes"] = scopes;
  return controlJson("POST", "/tokens/issue", body.dump());
}

Status TestServer::AddAuthorizedKey(std::string_view user, std::string_view public_key_line,
                                    int expires_in) const {
  nlohmann::json body = {{"user", std::string(user)},
                         {"public_key", std::string(public_key_line)},
                         {"expires_in", expires_in}};
  return done(controlJson("POST", "/authorized_keys", body.dump()));
}

}  // namespace kovra::testing
