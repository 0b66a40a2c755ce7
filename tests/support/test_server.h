// TestServer: runs the Kovra test server (tests/server/kovra_test_server.py)
// for the length of a test.
//
//   auto server = kovra::testing::TestServer::Start();
//   ASSERT_TRUE(server) << server.error().Message();
//   std::string url = (*server)->BaseUrl();            // https://127.0.0.1:PORT
//   (*server)->AddFault({{"path", "/auth/api/v1/status"}, {"status", 503}});
//   auto calls = (*server)->Calls();                    // what the server saw
//
// The server runs in its own process with a fresh temporary directory; the
// TestServer owns both and ends the process (SIGTERM, then SIGKILL) and removes
// the directory when destroyed. The control calls use a small blocking HTTP
// client over a loopback socket (the control endpoint is plain HTTP), so they
// do not depend on the project's own HTTPS client.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "errors/error.h"

namespace kovra::testing {

struct TestServerOptions {
  // Scenario given inline: written to a file and passed with --scenario.
  // Its top-level keys replace those of the default scenario.
  nlohmann::json scenario = nullptr;
  // Or a scenario file to pass as it is (ignored when `scenario` is set).
  std::string scenario_file = {};
  // How long to wait for the server to be ready.
  std::chrono::milliseconds startup_timeout{15000};
  // Put both HTTPS listeners on ports p with p % 1000 == 443, which clients
  // take for HTTPS when an endpoint is given without a scheme.
  bool https_ports_ending_in_443 = false;
  // Extra server arguments, e.g. {"--verbose"}.
  std::vector<std::string> extra_args = {};
};

// An answer of the control endpoint.
struct HttpAnswer {
  int status = 0;
  std::string body;
};

class TestServer {
 public:
  static Result<std::unique_ptr<TestServer>> Start(const TestServerOptions& options = {});

  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;
  ~TestServer();

  // HTTPS base URL of the server, trusted through CaPemPath().
  const std::string& BaseUrl() const { return base_url_; }
  int Port() const { return port_; }
  // A second HTTPS listener serving the same API with a certificate from a CA
  // that no client trusts (UntrustedCaPemPath()).
  const std::string& UntrustedUrl() const { return untrusted_url_; }
  // The SSH bastion: plain TCP, one "CONNECT host:port HTTP/1.1" per tunnel.
  int BastionPort() const { return bastion_port_; }
  // A plain TCP listener that accepts and closes at once (speaks no TLS).
  int PlainTcpPort() const { return tcp_port_; }
  const std::string& ControlUrl() const { return control_url_; }
  int ControlPort() const { return control_port_; }

  // PEM files: the trusted CA, the server's own certificate (the leaf), and
  // the same two for the untrusted listener.
  const std::string& CaPemPath() const { return ca_pem_; }
  const std::string& CertPemPath() const { return cert_pem_; }
  const std::string& UntrustedCaPemPath() const { return untrusted_ca_pem_; }
  const std::string& UntrustedCertPemPath() const { return untrusted_cert_pem_; }
  // The SSH user CA: public key file and its authorized-keys line.
  const std::string& SshCaPubPath() const { return ssh_ca_pub_; }
  const std::string& SshCaPublicKey() const { return ssh_ca_public_key_; }

  // A private temporary directory that lives as long as this object; tests
  // may put their own files there.
  const std::string& TempDir() const { return temp_dir_; }
  pid_t Pid() const { return pid_; }

  // One control call: method, path (e.g. "/state") and an optional JSON body.
  Result<HttpAnswer> Control(std::string_view method, std::string_view path,
                             std::string_view body = {}) const;

  // Injects a fault. Keys: "method" ("*" by default), "path" (exact or glob,
  // decoded), "times" (default: every call), "delay" (seconds), and for an
  // HTTP answer "status", "body" or "json", "content_type", "headers",
  // "truncate", "drop"; for the forwarder "ws_status", "ws_id", "ws_raw_hex",
  // "ws_text"; for the bastion (method "CONNECT", path = target or "*")
  // "status", "reason", "body", "coalesce", "drop".
  Status AddFault(const nlohmann::json& fault) const;
  Status ClearFaults() const;
  // Replaces the given top-level scenario keys, e.g. {"access_token_lifetime": 5}.
  Status PatchScenario(const nlohmann::json& patch) const;
  Result<nlohmann::json> Scenario() const;
  // Counters and records: "tls_handshakes" {"main","untrusted","other"},
  // "plain_tcp_accepts", "keepalives", "sign_requests", "identities_requests",
  // "forwarders", "bastion", "logins", "call_count", "last_seq".
  Result<nlohmann::json> State() const;
  // The calls seen after sequence number `since`: "seq", "method", "path"
  // (decoded), "raw_path", "query", "headers", "body", "status", "listener".
  Result<nlohmann::json> Calls(int since = 0) const;
  // Forgets calls and counters.
  Status Reset() const;
  // Makes access tokens expire now / revokes access and refresh tokens; for
  // one user, or all when `user` is empty.
  Status ExpireTokens(std::string_view user = {}) const;
  Status RevokeTokens(std::string_view user = {}) const;
  // Changes the first service of host `host_id` (default scenario: "host-web"
  // SSH 127.0.0.1:22, "host-db" SSH 127.0.0.2:2222) to `address` and `port`;
  // forwarder and bastion tunnels to that address and port go to
  // 127.0.0.1:`connect_port` (e.g. a test sshd) when it is not 0.
  Status SetHostService(std::string_view host_id, std::string_view address, int port,
                        int connect_port = 0) const;
  // Logs a user in without the OAuth flow; yields the token answer
  // ("access_token", "refresh_token", "expires_in", ...). Empty scopes: the
  // scenario's default scopes.
  Result<nlohmann::json> IssueToken(std::string_view user,
                                    const std::vector<std::string>& scopes = {}) const;
  // Registers an authorized key for a user as if through the role store.
  Status AddAuthorizedKey(std::string_view user, std::string_view public_key_line,
                          int expires_in) const;

 private:
  TestServer() = default;
  Result<nlohmann::json> controlJson(std::string_view method, std::string_view path,
                                     std::string_view body = {}) const;
  void stop();

  pid_t pid_ = -1;
  std::string temp_dir_;
  std::string base_url_, untrusted_url_, control_url_;
  int port_ = 0, bastion_port_ = 0, tcp_port_ = 0, control_port_ = 0;
  std::string ca_pem_, cert_pem_, untrusted_ca_pem_, untrusted_cert_pem_;
  std::string ssh_ca_pub_, ssh_ca_public_key_;
};

}  // namespace kovra::testing
