// Test helpers: the test server's certificates as DER, and an HTTPS client
// pinned to the server's CA the way the programs pin a trusted server.
// Header-only; the test links the HTTP stack.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/x509.h"
#include "secsh/agent/http/https_client.h"
#include "tests/support/test_server.h"

namespace kovra::testing {

// The DER of the first certificate of a PEM file; empty (and a test failure)
// when there is none.
inline std::vector<uint8_t> CertificateDer(const std::string& pem_path) {
  std::ifstream in(pem_path, std::ios::binary);
  auto cert = crypto::Certificate::FromPem(std::string(std::istreambuf_iterator<char>(in), {}));
  EXPECT_TRUE(cert) << pem_path;
  return cert ? cert->Der() : std::vector<uint8_t>{};
}

// An AgentHttpsClient for `base_url` that trusts only the test server's CA;
// null (and a test failure) when it cannot be built.
inline std::shared_ptr<agent::http::AgentHttpsClient> PinnedHttpsClient(
    const TestServer& server, const std::string& base_url, std::string_view user_agent = "Kovra-SSH-Agent/31.0") {
  auto client = agent::http::NewAgentHttpsClient(base_url, user_agent);
  EXPECT_TRUE(client) << client.error().Message();
  if (!client) return nullptr;
  auto trusted = (*client)->AddRootCAFromFile(server.CaPemPath());
  EXPECT_TRUE(trusted) << trusted.error().Message();
  return trusted ? *client : nullptr;
}

}  // namespace kovra::testing
