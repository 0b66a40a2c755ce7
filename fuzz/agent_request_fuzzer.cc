// The agent's request path: a connection's byte stream cut into frames by
// ReadMessage (fed in pieces, as a socket delivers them), each frame given
// to Agent::ProcessMessage over the fakes of the server clients, until the
// stream ends or a request ends the connection, as the daemon's connection
// loop does. Every reply must be exactly one well-formed frame.
//
// The first input byte sets the size of the pieces; the rest is the stream.
// The agent's ephemeral key and the CA's principal key are read from the
// PEM files "agent.pem" and "principal.pem" in $KOVRA_FUZZ_KEYS (made by
// ssh-keygen with the seeds, whose sign requests name those keys); without
// it, fresh keys are made.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "crypto/rsa.h"
#include "fuzz/fuzz_check.h"
#include "secsh/agent/agent.h"
#include "secsh/agent/messages.h"
#include "secsh/private_key.h"
#include "tests/support/agent_fakes.h"

namespace kovra::fuzz {
namespace {

using Bytes = std::vector<uint8_t>;

std::shared_ptr<const secsh::RsaPrivateKey> loadKey(const std::string& file, std::string id,
                                                     std::string group_id, std::string comment) {
  if (const char* dir = std::getenv("KOVRA_FUZZ_KEYS")) {
    std::ifstream in(std::string(dir) + "/" + file);
    std::stringstream pem;
    pem << in.rdbuf();
    auto native = crypto::RsaPrivateKey::FromPem(pem.str());
    Check(native.has_value(), "a readable RSA key in $KOVRA_FUZZ_KEYS");
    auto key = secsh::RsaPrivateKey::New(id, group_id, comment, std::move(*native));
    Check(key.has_value(), "an SSH key of the RSA key");
    return *key;
  }
  auto key = secsh::GenerateRsaKey(1024, id, group_id, comment);
  Check(key.has_value(), "a fresh RSA key");
  return *key;
}

struct Keys {
  std::shared_ptr<const secsh::RsaPrivateKey> agent;
  secsh::PublicKeyPtr principal;
};
Keys* keys = nullptr;

void checkFrame(const Bytes& reply) {
  Check(reply.size() >= 5, "a reply shorter than one frame");
  const uint32_t length = (uint32_t{reply[0]} << 24) | (uint32_t{reply[1]} << 16) | (uint32_t{reply[2]} << 8) |
                          uint32_t{reply[3]};
  Check(length == reply.size() - 4, "a reply whose length field does not match");
}

}  // namespace
}  // namespace kovra::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace kovra;
  fuzz::QuietLogs();
  auto agent_key = fuzz::loadKey("agent.pem", "eph", "Agent-1", "Kovra SSH ephemeral key");
  auto principal = fuzz::loadKey("principal.pem", "pk", "grp", "principal");
  fuzz::keys = new fuzz::Keys{agent_key, principal->GetPublicKey()};
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kovra;
  using namespace kovra::agent;
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 64;
  std::span<const uint8_t> stream(data + 1, size - 1);

  auto provider = std::make_shared<fakes::FakeProvider>();
  auto ca = std::make_shared<fakes::FakeCa>();
  ca->principal_keys = {{"pk", "grp", fuzz::keys->principal}};
  Agent::Options options;
  options.ApiClient = ca;
  options.Key = fuzz::keys->agent;
  options.RestClient = std::make_shared<fakes::FakeDirectory>();
  options.TokenProvider = provider;
  options.Version = "31.0";
  options.ConfigFileName = "/cfg.json";
  options.SignerId = "gw";
  options.SecretBase64 = "c2VjcmV0";
  auto agent = Agent::New(std::move(options));
  ca->login_check = [a = agent.get()](const authorizer::Authorizer* auth) {
    return a->CheckAuthorizerLoginStatus(auth);
  };
  auto auth = std::make_shared<const authorizer::AgentAuthorizer>(provider);
  Context context;
  context.AddPrivateKey(fuzz::keys->agent);

  const ReadFunction read = [&stream, piece](std::span<uint8_t> out) -> Result<size_t> {
    const size_t n = std::min({out.size(), stream.size(), piece});
    std::memcpy(out.data(), stream.data(), n);
    stream = stream.subspan(n);
    return n;
  };
  std::vector<uint8_t> buffer(kMaxMessageSize);
  for (;;) {
    Result<secsh::Reader> request = ReadMessage(buffer, read);
    if (!request) break;
    Result<std::vector<uint8_t>> reply = agent->ProcessMessage(*request, context, auth);
    if (!reply) break;
    fuzz::checkFrame(*reply);
  }
  return 0;
}
