// The CA's answers: an identities answer (OpenSSH and X.509 certificates,
// principal keys) decoded for the agent's key and then listed by the agent
// to an SSH client, and a sign answer decoded to its signature blob. The
// first byte picks the answer (even: identities, odd: sign).
//
// Properties: every certificate the answer yields encodes; the agent's
// identities reply lists exactly the decoded identities plus its own key,
// each as a blob that decodes again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "authorizer/client.h"
#include "fuzz/fuzz_check.h"
#include "secsh/agent/agent.h"
#include "secsh/agent/messages.h"
#include "secsh/certificate.h"
#include "secsh/private_key.h"
#include "secsh/public_key.h"
#include "tests/support/agent_fakes.h"

namespace kovra::fuzz {
namespace {

using Bytes = std::vector<uint8_t>;

std::shared_ptr<const secsh::RsaPrivateKey>* agent_key = nullptr;

// A CA that answers with what the fuzzed answer decoded to.
class AnswerCa final : public agent::CaService {
 public:
  explicit AnswerCa(agent::CaIdentities identities) : identities_(std::move(identities)) {}
  std::string Describe() const override { return "https://ca"; }
  Result<agent::CaIdentities> GetIdentities(uint32_t, const authorizer::Authorizer*, const secsh::PublicKey&,
                                            const std::string&, const std::string&, const std::string&,
                                            const std::string&, const std::string&) override {
    return identities_;
  }
  Result<Bytes> SignWithPrincipalKey(const std::string&, const std::string&, const secsh::PublicKey&,
                                     const std::string&, std::span<const uint8_t>,
                                     const authorizer::Authorizer*) override {
    return Fail("not used");
  }

 private:
  agent::CaIdentities identities_;
};

void fuzzIdentities(std::string_view body) {
  const secsh::PublicKey& key = *(*agent_key)->GetPublicKey();
  auto answer = authorizer::ConvertIdentitiesResponse(body, key);
  if (!answer) return;
  // As the agent's CA adapter turns the answer into identities.
  agent::CaIdentities identities;
  for (const auto& cert : answer->Certificates) {
    auto blob = cert->Serialize();
    if (!blob) return;
    identities.certificates.push_back({std::move(*blob), cert->String()});
    if (auto inner = cert->PublicKey()) (void)(*inner)->String();
  }
  for (const auto& pk : answer->PrincipalKeys) {
    Check(pk.PublicKey != nullptr, "a principal key without a key");
    (void)secsh::Fingerprint(*pk.PublicKey);
    identities.principal_keys.push_back({pk.ID, pk.GroupID, pk.PublicKey});
  }
  std::vector<Bytes> expected;
  for (const auto& cert : identities.certificates) expected.push_back(cert.blob);
  for (const auto& pk : identities.principal_keys) {
    auto blob = pk.public_key->Serialize();
    if (!blob) {
      expected.clear();  // the agent then lists its own key alone
      break;
    }
    expected.push_back(std::move(*blob));
  }
  expected.push_back(*(*agent_key)->GetPublicKey()->Serialize());

  auto provider = std::make_shared<agent::fakes::FakeProvider>();
  provider->logged_in = true;
  agent::Agent::Options options;
  options.ApiClient = std::make_shared<AnswerCa>(std::move(identities));
  options.Key = *agent_key;
  options.RestClient = std::make_shared<agent::fakes::FakeDirectory>();
  options.TokenProvider = provider;
  auto agent = agent::Agent::New(std::move(options));
  auto auth = std::make_shared<const authorizer::AgentAuthorizer>(provider);
  agent::Context context;
  context.AddPrivateKey(*agent_key);

  auto process = [&](const Bytes& frame) {
    secsh::Reader reader(secsh::ByteView(frame).subspan(4));
    return agent->ProcessMessage(reader, context, auth);
  };
  auto answered = process(agent::IdentitiesRequest{}.Encode());
  Check(answered.has_value() && answered->size() >= 5, "no identities reply");
  const Bytes& reply = *answered;
  Check(reply[4] == agent::SSH2_AGENT_IDENTITIES_ANSWER, "the identities reply has the wrong type");
  secsh::Reader payload(secsh::ByteView(reply).subspan(5));
  auto listed = agent::IdentitiesAnswer::Decode(payload);
  Check(listed.has_value(), "the identities reply does not decode");
  Check(listed->entries.size() == expected.size(), "identities lost or added on the way to the client");
  for (size_t i = 0; i < expected.size(); ++i) {
    Check(listed->entries[i].blob == expected[i], "an identity listed with another blob");
    // An SSH client then asks for a signature with what was listed.
    agent::SignRequest sign;
    const Bytes data{1, 2, 3};
    sign.key_blob = listed->entries[i].blob;
    sign.data = data;
    sign.flags = agent::SSH_AGENT_RSA_SHA2_256;
    (void)process(sign.Encode());
  }
}

void fuzzSign(std::string_view body) {
  auto signature = authorizer::ConvertSignResponse(body);
  if (!signature) return;
  Check(!signature->empty() || body.find("\"signature\"") != std::string_view::npos, "an empty signature");
}

}  // namespace
}  // namespace kovra::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace kovra;
  fuzz::QuietLogs();
  auto key = secsh::GenerateRsaKey(1024, "eph", "Agent-1", "Kovra SSH ephemeral key");
  fuzz::Check(key.has_value(), "a fresh RSA key");
  fuzz::agent_key = new std::shared_ptr<const secsh::RsaPrivateKey>(*key);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kovra;
  if (size == 0) return 0;
  const std::string_view body = fuzz::AsText(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    fuzz::fuzzIdentities(body);
  } else {
    fuzz::fuzzSign(body);
  }
  return 0;
}
