// Small fakes of the agent core's collaborators: the token provider (login
// with password "pw", a challenge for user "mfa" answered by "42"), the CA
// (principal keys it is given, a fixed signature blob) and the role and host
// stores (three roles, one AWS role, one host with two accounts). Shared by
// the agent core's tests and its fuzzing target; each fake records what it
// was asked so a test can check it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "authorizer/errors.h"
#include "authorizer/token_provider.h"
#include "secsh/agent/agent.h"
#include "secsh/buffer.h"

namespace kovra::agent::fakes {

using Bytes = std::vector<uint8_t>;

// Login() either fails, logs in, or opens a challenge that LoginChallengeResponse() completes; the
// other methods report the resulting state. The fields are public so that a test can also set a
// state directly.
class FakeProvider final : public authorizer::TokenProvider {
 public:
  bool logged_in = false;
  bool challenge_pending = false;
  int logouts = 0;
  std::string last_password;

  Result<std::string> GetBearerToken() override {
    if (!logged_in) return Fail(authorizer::ErrNoAccessToken());
    return std::string("token");
  }
  kovra::Status Login(std::string_view user, std::string_view password) override {
    // Stored before the check, so a rejected password is recorded as well.
    last_password = std::string(password);
    // Checked before the user name, so "mfa" with a wrong password fails plainly and opens no
    // challenge.
    if (password != "pw") return Fail("Login failed: OAUTH error");
    if (user == "mfa") {
      // logged_in stays false here; the caller has to continue with LoginChallenge() and
      // LoginChallengeResponse().
      challenge_pending = true;
      return Fail(authorizer::ErrChallengeResponseRequired());
    }
    logged_in = true;
    return {};
  }
  Result<authorizer::LoginChallengeInfo> LoginChallenge() override {
    if (!challenge_pending) return Fail("No challenge");
    return authorizer::LoginChallengeInfo{"Multi-factor", "Code: ", true};
  }
  kovra::Status LoginChallengeResponse(std::string_view response) override {
    // A wrong answer returns the same error as Login() and leaves the challenge pending, so
    // another answer can follow.
    if (response != "42") return Fail(authorizer::ErrChallengeResponseRequired());
    challenge_pending = false;
    logged_in = true;
    return {};
  }
  kovra::Status Logout() override {
    ++logouts;
    logged_in = false;
    return {};
  }
  kovra::Status Status() override {
    if (!logged_in) return Fail(authorizer::ErrNoAccessToken());
    return {};
  }
};

// Tests steer the outcome through principal_keys, refuse and login_check, then read the recorded
// arguments.
class FakeCa final : public CaService {
 public:
  std::vector<CaIdentities::PrincipalKey> principal_keys;
  // Affects GetIdentities() only; to make signing fail as well, replace login_check.
  bool refuse = false;
  int identities_calls = 0;
  std::string last_role_id, last_host_id, last_service;
  std::string last_sign_type;
  // The agent's own login check, as the server would refuse a stale session.
  std::function<Status(const authorizer::Authorizer*)> login_check = [](const authorizer::Authorizer*) {
    // A default Status means success, so every authorizer passes until a test installs its own
    // check.
    return Status{};
  };

  std::string Describe() const override { return "https://ca"; }
  Result<CaIdentities> GetIdentities(uint32_t, const authorizer::Authorizer* auth, const secsh::PublicKey&,
                                     const std::string& host_id, const std::string&, const std::string&,
                                     const std::string& service, const std::string& role_id) override {
    // Counted and recorded before a possible refusal, so refused calls show up too.
    ++identities_calls;
    last_role_id = role_id;
    last_host_id = host_id;
    last_service = service;
    // The error from login_check is dropped; the caller sees the same 403 text for both causes.
    if (refuse || !login_check(auth)) return Fail("403 Forbidden");
    CaIdentities out;
    out.principal_keys = principal_keys;
    return out;
  }
  Result<Bytes> SignWithPrincipalKey(const std::string&, const std::string&, const secsh::PublicKey&,
                                     const std::string& type, std::span<const uint8_t>,
                                     const authorizer::Authorizer* auth) override {
    last_sign_type = type;
    if (!login_check(auth)) return Fail("403 Forbidden");
    // The blob is the same for any key or data. The requested type is only recorded and does not
    // appear in it.
    secsh::Writer w;
    secsh::EncodeData(w, std::string_view("ignored"));
    secsh::EncodeData(w, std::string_view("RAW"));
    return w.Take();
  }
};

class FakeDirectory final : public DirectoryService {
 public:
  // Two roles share the name "dev" under different ids, so a lookup by name is ambiguous;
  // SelectRole() returns the first, r1.
  std::vector<RoleInfo> roles{{"r1", "dev", ""}, {"r2", "ops", ""}, {"r3", "dev", ""}};
  std::vector<RoleInfo> aws_roles{{"a1", "prod", "Production"}};
  // Makes only the AWS role listing fail; SelectAWSRole() still answers.
  bool aws_fails = false;

  std::string GetBaseURL() const override { return "https://kovra.test"; }
  // The text contains "unknown authority", so IsUnknownAuthorityError() recognises this failure
  // but not the "logged out" one below.
  Result<std::string> GetServerVersion() override { return Fail("x509: certificate signed by unknown authority"); }
  Result<std::string> GetLoginStatus() override { return Fail("logged out"); }
  bool IsUnknownAuthorityError(const Error& err) const override {
    return err.Message().find("unknown authority") != std::string::npos;
  }
  // The paging arguments are ignored and the whole list is returned.
  Result<std::vector<RoleInfo>> GetRoles(int32_t, int32_t) override { return roles; }
  Result<std::optional<RoleInfo>> SelectRole(const std::string& name) override {
    for (const auto& r : roles) {
      if (r.name == name) return std::optional<RoleInfo>(r);
    }
    // An unknown name is a successful result holding an empty optional, not an error, so callers
    // must check both levels.
    return std::optional<RoleInfo>();
  }
  Result<std::vector<HostInfo>> GetTargets(int32_t, int32_t, const std::string&) override {
    // Both accounts carry the same host id, h1, but need different roles: "dev" for alice and
    // "ops" for root.
    return std::vector<HostInfo>{{"web01", {{"h1", "web01", "alice", {"dev"}}, {"h1", "web01", "root", {"ops"}}}}};
  }
  Result<std::optional<TargetInfo>> SelectSSHTarget(const std::string& name) override {
    // Only this exact name resolves; "alice@web01" gives an empty optional although GetTargets()
    // lists that account.
    if (name == "root@web01") return std::optional<TargetInfo>(TargetInfo{"h1", "web01", "root", {"ops"}});
    return std::optional<TargetInfo>();
  }
  Result<std::vector<RoleInfo>> GetAWSRoles(int32_t, int32_t) override {
    if (aws_fails) return Fail("http status 500");
    return aws_roles;
  }
  Result<std::optional<RoleInfo>> SelectAWSRole(const std::string& name) override {
    // Returns the first element whatever its name, so a test that changes aws_roles must leave at
    // least one entry before selecting "prod".
    if (name == "prod") return std::optional<RoleInfo>(aws_roles[0]);
    return std::optional<RoleInfo>();
  }
};

}  // namespace kovra::agent::fakes
