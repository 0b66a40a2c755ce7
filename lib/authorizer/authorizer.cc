/*
 * Builds Authorization header values in four ways: wrapping a provider's token, encoding a user
 * name and password, running an external program, or signing an account with a secret. The token
 * and gateway variants fill a fresh SignedAuthorization per call and let it render the header. The
 * program variant splits its setting once at construction but checks the number of parts on use,
 * then collects the program's output against a deadline.
 */
#include "authorizer/authorizer.h"

#include <algorithm>
#include <array>
#include <chrono>

#include <fmt/format.h>

#include "authorizer/errors.h"
#include "authorizer/signed_authorization.h"
#include "encoding/ascii.h"
#include "encoding/base64.h"
#include "platform/captured_program.h"

namespace kovra::authorizer {

namespace {

// Largest token an SSO agent may print; anything longer is not a token.
constexpr size_t kMaxSsoOutput = 1u << 20;

// Runs `program -config <config>` directly and returns its standard output.
// A program that has not finished its output within `timeout` is killed.
Result<std::string> runSsoAgent(const std::string& program, const std::string& config,
                                std::chrono::milliseconds timeout) {
  auto child = platform::CapturedProgram::Start({program, "-config", config});
  if (!child) return Fail(fmt::format("fork/exec {}", program), child.error());

  // Fixed once, so a program that trickles out bytes cannot extend its time with each chunk.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string output;
  bool oversize = false;
  std::array<uint8_t, 4096> buf;
  for (;;) {
    // Rounding up turns a last 0.4 ms into a 1 ms wait instead of a zero one.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto n = child->ReadOutput(buf, std::max(left, std::chrono::milliseconds(0)));
    // An error and an empty optional, which means the time ran out, both end here; a count of 0
    // marks the end of the output below.
    if (!n || !*n) {
      // Wait after Kill collects the ended child; its exit status no longer matters.
      child->Kill();
      (void)child->Wait();
      if (!n) return std::unexpected(n.error());
      return Fail(fmt::format("no answer within {} s", std::chrono::ceil<std::chrono::seconds>(timeout).count()));
    }
    if (**n == 0) break;
    // Exactly 1048576 bytes still pass. Nothing clears the flag, so a later chunk small enough to
    // fit cannot make a token with a gap acceptable.
    if (output.size() + **n > kMaxSsoOutput) {
      oversize = true;  // keep draining so the program can finish
      continue;
    }
    output.append(reinterpret_cast<const char*>(buf.data()), **n);
  }

  // The exit status comes first: a failed program is reported as such even when its output was too
  // long.
  if (auto st = child->Wait(); !st) return std::unexpected(st.error());
  if (oversize) return Fail("output too long");
  return output;
}

const Error& errInvalidSsoArgument() {
  static const Error err = Error::New("Invalid SSO agent argument");
  return err;
}

}  // namespace

Result<std::string> AgentAuthorizer::Authorization() const {
  if (!provider_) return Fail(ErrNoAccessToken());
  auto token = provider_->GetBearerToken();
  if (!token) return std::unexpected(token.error());
  SignedAuthorization auth;
  auth.UID = -1;
  auth.Created = NowMillis();
  auth.Token = std::move(*token);
  return auth.BearerHeader();
}

Result<std::string> PasswordAuthorizer::Authorization() const {
  std::string joined = username_ + ":" + password_;
  std::string header = "Basic " + encoding::EncodeBase64(joined, encoding::Base64::kRawStd);
  std::fill(joined.begin(), joined.end(), '\0');
  return header;
}

SsoAgentAuthorizer::SsoAgentAuthorizer(std::string_view setting) : SsoAgentAuthorizer(setting, kSsoAgentTimeout) {}

std::unique_ptr<SsoAgentAuthorizer> SsoAgentAuthorizer::WithTimeoutForTesting(std::string_view setting,
                                                                              std::chrono::milliseconds timeout) {
  return std::unique_ptr<SsoAgentAuthorizer>(new SsoAgentAuthorizer(setting, timeout));
}

// Yields one part more than there are semicolons: "/bin/a;cfg" is cut at index 6 into "/bin/a" and
// "cfg", and an empty setting gives one empty part.
SsoAgentAuthorizer::SsoAgentAuthorizer(std::string_view setting, std::chrono::milliseconds timeout)
    : timeout_(timeout) {
  size_t start = 0;
  for (;;) {
    size_t pos = setting.find(';', start);
    parts_.emplace_back(setting.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
}

Result<std::string> SsoAgentAuthorizer::Authorization() const {
  if (parts_.size() != 2) return Fail(errInvalidSsoArgument());
  auto output = runSsoAgent(parts_[0], parts_[1], timeout_);
  if (!output) return Fail("Failed to call SSO Agent", output.error());
  return "Bearer " + std::string(encoding::TrimAscii(*output));
}

Result<std::string> GatewayAuthorizer::Authorization() const {
  SignedAuthorization auth;
  auth.UID = -1;
  auth.Created = NowMillis();
  auth.Username = username_;
  auth.UsernameSource = username_source_;
  auth.UsernameSourceID = username_source_id_;
  auth.TargetUsername = target_username_;
  auth.TargetHostname = target_hostname_;
  auth.SignerID = signer_id_;
  // Signing comes last, since the signature covers the fields as they stand at this moment.
  auth.Sign(secret_);
  return auth.BearerHeader();
}

GatewayAuthorizer::~GatewayAuthorizer() { std::fill(secret_.begin(), secret_.end(), uint8_t{0}); }

Result<std::shared_ptr<GatewayAuthorizer>> NewGatewayAuthorizer(
    std::string_view signer_id, std::string_view secret_base64, std::string_view username,
    std::string_view username_source, std::string_view username_source_id,
    std::string_view target_username, std::string_view target_hostname) {
  auto secret = encoding::DecodeBase64(secret_base64, encoding::Base64::kStd);
  if (!secret) return std::unexpected(secret.error());
  // The constructor is private and open to this friend function, but std::make_shared could not
  // call it.
  std::shared_ptr<GatewayAuthorizer> g(new GatewayAuthorizer());
  g->signer_id_ = signer_id;
  g->secret_ = std::move(*secret);
  g->username_ = username;
  g->username_source_ = username_source;
  g->username_source_id_ = username_source_id;
  g->target_username_ = target_username;
  g->target_hostname_ = target_hostname;
  return g;
}

}  // namespace kovra::authorizer
