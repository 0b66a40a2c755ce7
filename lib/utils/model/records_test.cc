/*
 * Pins the JSON and log text of the model records, and the random identifier helper, by comparing
 * real output with literals. Records are filled in by hand or decoded from text, encoded with
 * json::ToJson, and decoded again to compare with the defaulted equality of KOVRA_JSON_RECORD.
 * Failing input goes through a table that looks for a piece of the error message. One sample host
 * document feeds both the round trip test and the log text test, so a change to it can affect
 * either.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string_view>
#include <set>

#include "utils/logging/std_log.h"
#include "utils/model/aws.h"
#include "utils/model/host.h"
#include "utils/model/login.h"
#include "utils/model/service_status.h"
#include "utils/model/user.h"
#include "utils/model/uuid.h"
#include "tests/support/text_shape.h"

namespace kovra::model {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Compares whole strings, so key order, omitted keys and null are part of the contract. Moving an
// entry within a KOVRA_JSON_RECORD list is enough to break these checks.
TEST(RecordsTest, SentDocumentsAreExact) {
  LoginRequest login;
  login.Token = "tok";
  login.ChallengeResponse = "123456";
  // Username and password are empty and declared OmitEmpty, so their keys vanish. The webauthn
  // record uses Tag and is written in full although nothing in it was set, with its empty map as
  // null.
  EXPECT_EQ(json::ToJson(login),
            R"({"token":"tok","challenge_response":"123456","webauthn":{"id":"","rawId":"",)"
            R"("type":"","authenticatorAttachment":"","clientExtensionResults":null,)"
            R"("response":{"Signature":"","ClientDataJson":"","AuthenticatorData":"",)"
            R"("UserHandle":""}}})");
  LoginRequest password;
  password.Username = "alice";
  password.Password = "p<&>";
  EXPECT_THAT(json::ToJson(password),
              ::testing::StartsWith(
                  R"({"username":"alice","password":"p\u003c\u0026\u003e","webauthn":{)"));

  // Fields left unset produce no key at all here. The second check also shows that the output
  // order is fixed by the record and not by assignment: keywords is set after service but comes
  // out before it.
  HostSearchObject search;
  search.Service = {"SSH"};
  EXPECT_EQ(json::ToJson(search), R"({"service":["SSH"]})");
  search.Keywords = "web";
  search.Port = {22, 2222};
  search.Deployable = true;
  EXPECT_EQ(json::ToJson(search),
            R"({"keywords":"web","service":["SSH"],"port":[22,2222],"deployable":true})");

  // An empty key still writes id and source_address, the latter as null, while public_key and
  // expires_in appear only once they hold something.
  EXPECT_EQ(json::ToJson(AuthorizedKey{}), R"({"id":"","source_address":null})");
  AuthorizedKey key;
  key.PublicKey = "ssh-ed25519 AAAA user";
  key.ExpiresIn = 300;
  key.SourceAddress = {"10.0.0.0/8"};
  EXPECT_EQ(json::ToJson(key),
            R"({"id":"","public_key":"ssh-ed25519 AAAA user","expires_in":300,)"
            R"("source_address":["10.0.0.0/8"]})");
}

// Decoding is lenient about which keys are present, in contrast to the strict treatment of value
// types in WrongTypesFailTheDocument.
TEST(RecordsTest, DecodesWithDefaultsUnknownKeysAndNulls) {
  // "STATE" has to reach the field tagged "state", so keys match without regard to case. The
  // unknown key is skipped along with its nested value, and null for token leaves the string
  // empty.
  Result<LoginResponse> r = json::FromJson<LoginResponse>(
      R"({"code":"c","STATE":"s","mfa":{"instruction":"Use app","challenge":"Code:","echo":true},)"
      R"("unknown":{"a":[1,2]},"token":null})");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->Code, "c");
  EXPECT_EQ(r->State, "s");
  EXPECT_EQ(r->Token, "");
  ASSERT_TRUE(r->MFAChallenge.has_value());
  EXPECT_EQ(r->MFAChallenge->Challenge, "Code:");
  EXPECT_TRUE(r->MFAChallenge->Echo);
  // An explicit null for an optional record reads as absent, not as a present record with default
  // fields.
  EXPECT_FALSE(json::FromJson<LoginResponse>(R"({"mfa":null})")->MFAChallenge.has_value());

  Result<AccessTokenResponse> tok = json::FromJson<AccessTokenResponse>(
      R"({"access_token":"a","token_type":"Bearer","expires_in":3600,"scope":"openid profile"})");
  ASSERT_TRUE(tok.has_value());
  EXPECT_EQ(tok->ExpiresIn, 3600);

  // The first piece needs the delimiter j because the version text contains a closing parenthesis
  // followed by a quote, which would end a plain raw string early.
  Result<ServiceStatus> status = json::FromJson<ServiceStatus>(
      R"j({"version":"31.2.0 (build 7)","start_time":"2024-01-02T03:04:05.25Z",)j"
      R"("statistics":{"disk":{"total":18446744073709551615,"usedPercent":12},)"
      R"("cpu":[{"cpu":0,"mhz":2400.5,"cores":8}],"host":null}})");
  ASSERT_TRUE(status.has_value()) << status.error().Message();
  // The text is cut at its first blank, so "31.2.0 (build 7)" gives "31.2.0".
  EXPECT_EQ(status->ServerVersion(), "31.2.0");
  EXPECT_EQ(status->StartTime.ToRfc3339(), "2024-01-02T03:04:05.25Z");
  ASSERT_TRUE(status->Statistics.has_value());
  // 18446744073709551615 is 2^64 - 1, the largest uint64_t. A detour through int64_t or double
  // would not keep it exactly.
  EXPECT_EQ(status->Statistics->DiskStats->Total, UINT64_MAX);
  EXPECT_DOUBLE_EQ(status->Statistics->CPUs.at(0).Mhz, 2400.5);
  // Host is null in the document and memory is missing from it; both must end up as an absent
  // optional.
  EXPECT_FALSE(status->Statistics->HostInfo.has_value());
  EXPECT_FALSE(status->Statistics->Memory.has_value());
}

// A byte that is not UTF-8 (a Latin-1 name) reads as U+FFFD; the rest of
// the document stays usable.
TEST(RecordsTest, InvalidUtf8IsReplacedNotFatal) {
  // A hex escape in C++ takes in every hex digit that follows it. These work because r, l and the
  // escaped quote are not hex digits; a name with a letter from a to f after the bad byte would
  // need its literal split there.
  Result<User> user = json::FromJson<User>(
      "{\"principal\":\"jurgen\",\"full_name\":\"J\xFCrgen M\xFCller\","
      "\"roles\":[{\"id\":\"r1\",\"name\":\"ops\xE9\",\"permit_agent\":true}]}");
  ASSERT_TRUE(user.has_value()) << user.error().Message();
  EXPECT_EQ(user->Principal, "jurgen");
  // EF BF BD is the UTF-8 form of U+FFFD, so each bad byte grows to three and the letters around
  // it stay.
  EXPECT_EQ(user->FullName, "J\xEF\xBF\xBDrgen M\xEF\xBF\xBDller");
  ASSERT_EQ(user->Roles.size(), 1u);
  EXPECT_EQ(user->Roles[0].Name, "ops\xEF\xBF\xBD");
  // Only the first value counts for ParseFirst; a bad byte after it is no
  // concern, one inside it is replaced.
  Result<json::Value> first = json::ParseFirst("{\"id\":\"\xC3\"} \xFF");
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  // C3 announces a two-byte character, but a quote follows. The quote must still close the string
  // and not be swallowed as the second byte.
  EXPECT_EQ((*first)["id"], "\xEF\xBF\xBD");
  // A broken document still fails.
  EXPECT_FALSE(json::FromJson<User>("{\"principal\":\xFF}").has_value());
}

// A wrong-typed value anywhere fails the whole document.
TEST(RecordsTest, WrongTypesFailTheDocument) {
  // The decoder is a plain function pointer, which lets lambdas without captures for different
  // record types share one table. The error text is matched as a substring, so a row may give just
  // the part that matters.
  struct Case {
    std::string name;
    Status (*decode)(const std::string&);
    std::string doc, error;
  };
  // Drops the decoded value and keeps only the outcome. The return type has to be spelled out,
  // since it cannot be deduced from the empty braces that stand for success.
  auto user = [](const std::string& s) -> Status {
    auto r = json::FromJson<User>(s);
    if (!r) return std::unexpected(r.error());
    return {};
  };
  // Decodes as a host list, for wrong values that sit inside items and their services.
  auto hosts = [](const std::string& s) -> Status {
    auto r = json::FromJson<HostsGetResponseObject>(s);
    if (!r) return std::unexpected(r.error());
    return {};
  };
  // Decodes as a service status, for the limits of the signed and unsigned integers.
  auto status = [](const std::string& s) -> Status {
    auto r = json::FromJson<ServiceStatus>(s);
    if (!r) return std::unexpected(r.error());
    return {};
  };
  // Decodes as an AWS token answer, for a bad time and for documents broken as a whole.
  auto aws = [](const std::string& s) -> Status {
    auto r = json::FromJson<AWSTokenResponse>(s);
    if (!r) return std::unexpected(r.error());
    return {};
  };
  // The message names the innermost record and its key: a bad permit_agent in a user's roles is
  // reported as RoleObject.permit_agent, not under User. The number rows sit just outside their
  // types: -1 for an unsigned field, 1.5 for an integer, and 9223372036854775808, which is 2^63
  // and one more than int64_t can hold. Text after the first document is an error here, although
  // json::ParseFirst accepts it. The last row nests 5000 arrays against a limit of 1000.
  const Case cases[] = {
      {"tags text", user, R"({"principal":"a","tags":"x"})",
       "json: cannot unmarshal string into User.tags of type []string"},
      {"bool as number", user, R"({"stale_access_token":1})", "User.stale_access_token"},
      {"role permit as text", user, R"({"roles":[{"permit_agent":"true"}]})",
       "RoleObject.permit_agent"},
      {"int with fraction", user, R"({"roles":[{"floating_length":1.5}]})",
       "number 1.5 into RoleObject.floating_length of type int64"},
      {"object as text", user, R"({"mfa":"on"})", "User.mfa"},
      {"service time", hosts,
       R"({"items":[{"services":[{"service":"SSH","created":"yesterday"}]}]})",
       "HostServiceObject.created"},
      {"port as text", hosts, R"({"items":[{"services":[{"port":"22"}]}]})",
       "HostServiceObject.port"},
      {"nullable bool as text", hosts, R"({"items":[{"deployable":"yes"}]})",
       "HostObject.deployable"},
      {"count as text", hosts, R"({"count":"1"})", "HostsGetResponseObject.count"},
      {"negative unsigned", status, R"({"statistics":{"memory":{"total":-1}}})",
       "VirtualMemory.total"},
      {"int too large", status,
       R"({"external_components":[{"storage_details":{"free_disk_space":9223372036854775808}}]})",
       "StorageDetails.free_disk_space"},
      {"expires not a time", aws, R"({"expires":"2024-01-02"})", "AWSTokenResponse.expires"},
      {"document not an object", aws, R"([])", "cannot unmarshal array"},
      {"broken json", aws, R"({"expires":)", "parse error"},
      {"trailing data", aws, R"({} {})", "parse error"},
      {"absurd nesting", user,
       R"({"settings":)" + std::string(5000, '[') + std::string(5000, ']') + "}",
       "exceeded max depth of 1000"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Status s = tc.decode(tc.doc);
    // Must be an ASSERT, as error() may be read only when decoding failed. It also ends the test,
    // so rows after an unexpected success are not run.
    ASSERT_FALSE(s.has_value());
    EXPECT_THAT(s.error().Message(), HasSubstr(tc.error));
  }
}

// Mixes true, false, null and missing values, a time with an offset and a fraction, and a
// passphrase. TextFormsKeepSecretsOut compares the text of the first principal exactly, so edits
// there need the expected string changed too.
const char kHostsDocument[] = R"({
  "count": 1,
  "items": [{
    "id": "h1", "deployable": true, "tofu": false, "common_name": "web01",
    "ssh_host_public_keys": [{"key": "ssh-ed25519 AAAA", "fingerprint": "SHA256:x"}],
    "host_certificate": {"subject": "CN=web01", "dns_names": ["web01.example"]},
    "services": [{"service": "SSH", "address": "10.0.0.5", "port": 22,
                  "created": "2024-01-02T03:04:05Z", "updated": "2024-01-02T05:04:05.5+02:00",
                  "db": {"audit_skip_bytes": 1024}}],
    "principals": [{"principal": "root", "passphrase": "hunter2",
                    "roles": [{"id": "r1", "name": "admins"}],
                    "applications": [{"name": "sh", "application": "/bin/sh"}],
                    "service_options": {"ssh": {"shell": true, "exec": true}, "rdp": null},
                    "command_restrictions": {"enabled": true,
                       "default_whitelist": {"id": "w1", "name": "default"},
                       "whitelists": [{"whitelist": {"id": "w2"}, "roles": [{"id": "r1"}]}]}}],
    "password_rotation": {"winrm_port": 5986, "created": "2024-01-01T00:00:00Z", "updated": null,
                          "rotation_status": [{"principal": "root", "last_rotated": null,
                                               "last_error": "2024-01-01T00:00:00Z"}]},
    "status": [{"k": "health", "v": "ok"}],
    "audit_enabled": null,
    "addresses": ["10.0.0.5"]
  }]
})";

// Decodes, encodes and decodes again, then compares both the values and the two encodings. The
// sample itself cannot serve as the expected text, because encoding adds null for keys it lacks.
TEST(RecordsTest, RoundTrips) {
  Result<HostsGetResponseObject> hosts = json::FromJson<HostsGetResponseObject>(kHostsDocument);
  ASSERT_TRUE(hosts.has_value()) << hosts.error().Message();
  const HostObject& h = hosts->Items.at(0);
  // These optional flags have three states: true, false and, for null, absent. False must not
  // collapse into absent.
  EXPECT_EQ(h.Deployable, std::optional<bool>(true));
  EXPECT_EQ(h.Tofu, std::optional<bool>(false));
  EXPECT_FALSE(h.AuditEnabled.has_value());
  EXPECT_EQ(h.Services.at(0).Port, 22);
  // The offset is kept as written and not converted to UTC, and so is the half second.
  EXPECT_EQ(h.Services.at(0).Updated.ToRfc3339(), "2024-01-02T05:04:05.5+02:00");
  EXPECT_EQ(h.Principals.at(0).ServiceOptions->SSH->Exec, true);
  EXPECT_FALSE(h.Principals.at(0).ServiceOptions->RDP.has_value());
  // 1704067200 is 2024-01-01T00:00:00Z in Unix seconds.
  EXPECT_EQ(h.PasswordRotation->RotationStatus.at(0).LastError->UnixSeconds(), 1704067200);

  std::string encoded = json::ToJson(*hosts);
  Result<HostsGetResponseObject> again = json::FromJson<HostsGetResponseObject>(encoded);
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ(*again, *hosts);
  EXPECT_EQ(json::ToJson(*again), encoded);
  // Absent optionals and empty lists come out as null; times keep offsets.
  EXPECT_THAT(encoded, HasSubstr(R"("audit_enabled":null)"));
  // The sample has neither stand_alone_host nor tags, yet both are written.
  EXPECT_THAT(encoded, HasSubstr(R"("stand_alone_host":null)"));
  EXPECT_THAT(encoded, HasSubstr(R"("tags":null)"));
  EXPECT_THAT(encoded, HasSubstr(R"("last_rotated":null)"));
  EXPECT_THAT(encoded, HasSubstr(R"("created":"2024-01-02T03:04:05Z")"));

  User user;
  user.ID = "u1";
  user.Principal = "alice";
  user.Tags = {"a", "b"};
  user.Roles.resize(1);
  user.Roles[0].ID = "r1";
  user.Roles[0].Name = "ops";
  user.Roles[0].PermitAgent = true;
  user.Roles[0].Context.IPMasks = {"10.0.0.0/8"};
  user.Attributes = {{"dept", "it"}};
  user.Settings.text = R"({"theme":"dark","n":[1,2]})";
  // 900 arrays inside the settings object inside the user make 902 levels, still below the limit
  // of 1000, so deep settings must survive the trip.
  user.Settings.text = R"({"theme":"dark","n":[1,2],"deep":)" + std::string(900, '[') +
                       std::string(900, ']') + "}";
  user.MFA.Status = "enabled";
  user.StaleAccessToken = true;
  user.RefreshTimestamp = "1700000000";
  Result<User> user_again = json::FromJson<User>(json::ToJson(user));
  ASSERT_TRUE(user_again.has_value()) << user_again.error().Message();
  EXPECT_EQ(*user_again, user);

  AWSTokenResponse aws;
  aws.AccessKeyID = "AKIA";
  aws.Expires = *Time::Parse("2024-05-06T07:08:09Z");
  aws.Descriptions = {"one"};
  Result<AWSTokenResponse> aws_again = json::FromJson<AWSTokenResponse>(json::ToJson(aws));
  ASSERT_TRUE(aws_again.has_value());
  EXPECT_EQ(*aws_again, aws);

  LoginRequest login;
  login.Username = "u";
  login.Password = "p";
  // The map holds raw JSON, so the text true is written as a bare boolean and not as a quoted
  // string.
  login.WebAuthn.ClientExtensionResults["appid"].text = "true";
  EXPECT_THAT(json::ToJson(login), HasSubstr(R"("clientExtensionResults":{"appid":true})"));
  Result<LoginRequest> login_again = json::FromJson<LoginRequest>(json::ToJson(login));
  ASSERT_TRUE(login_again.has_value());
  // Token and challenge_response are empty and therefore not sent; decoding gives them back as
  // empty strings, which is why equality still holds.
  EXPECT_EQ(*login_again, login);
}

// Fills secrets with recognisable words and checks that String() shows none of them. Exact
// comparisons also catch a new field slipping into the log text.
TEST(RecordsTest, TextFormsKeepSecretsOut) {
  AWSTokenResponse aws;
  aws.AccessKeyID = "AKIAEXAMPLE";
  aws.SecretAccessKey = "SECRETKEY";
  aws.SessionToken = "SESSIONTOKEN";
  aws.Expires = *Time::Parse("2024-05-06T07:08:09Z");
  aws.Descriptions = {"a", "b"};
  // The secret key and the session token are left out altogether, without even a mask to show that
  // they are set.
  EXPECT_EQ(aws.String(),
            "access_key_id: 'AKIAEXAMPLE' expires: '2024-05-06 07:08:09 +0000 UTC' "
            "descriptions: '[a b]'");

  Result<HostsGetResponseObject> hosts = json::FromJson<HostsGetResponseObject>(kHostsDocument);
  ASSERT_TRUE(hosts.has_value());
  const HostPrincipalsObject& p = hosts->Items.at(0).Principals.at(0);
  // Nested records follow text::Format: a present optional record starts with "&", an absent one
  // is "<nil>", and an empty string leaves just its separator. The application has four fields of
  // which two are empty, hence the two blanks before its closing brace.
  EXPECT_EQ(p.String(),
            "principal: 'root' type: EXPLICIT username_attribute:  use_user_account: false "
            "source: '' roles: '[{r1 admins false}]' applications: '[{sh /bin/sh  }]' "
            "service_options: '&{&{true false true false false false} <nil> <nil> <nil> <nil>}' "
            "command_restrictions: '{true  {w1 default false} [{{w2  false} [{r1  false}]}] "
            "false false false }'");
  EXPECT_THAT(p.String(), Not(HasSubstr("hunter2")));
  // Together with the EXPLICIT case above, this covers three results of Type(): a named principal,
  // one that uses the user's account, and one with neither.
  HostPrincipalsObject directory;
  directory.UseUserAccount = true;
  EXPECT_EQ(directory.Type(), "DIRECTORY");
  EXPECT_EQ(HostPrincipalsObject{}.Type(), "USER_DEFINED");

  User user;
  user.ID = "u1";
  user.Password = "PASSWORD1";
  user.MFA = {"enabled", {"SEEDSTRING", "QRCODE"}};
  user.Roles.resize(1);
  user.Roles[0].ID = "r1";
  user.Roles[0].Name = "ops";
  user.StaleAccessToken = true;
  std::string text = user.String();
  EXPECT_THAT(text, ::testing::StartsWith("id: 'u1' source_user_id: '' created: '' "));
  EXPECT_THAT(text, HasSubstr(" tags: '[]' roles: '[{r1 ops false false false    0  [] "));
  // The seed and the QR code are masked inside the nested record while the status next to them
  // stays readable.
  EXPECT_THAT(text, HasSubstr(" mfa: '{enabled {*** ***}}' settings: '' "));
  EXPECT_THAT(text, ::testing::EndsWith(
                        " authorized_keys: '[]' webauthn_credentials: '[]' "
                        "stale_access_token: true refresh_timestamp: ''"));
  // The lower-case entry is no secret value: it checks that the field name is missing too.
  // Matching is case-sensitive, so it does not overlap with PASSWORD1.
  for (const char* secret : {"PASSWORD1", "SEEDSTRING", "QRCODE", "password"}) {
    EXPECT_THAT(text, Not(HasSubstr(secret)));
  }

  LoginRequest login;
  login.Username = "alice";
  login.Password = "pw1";
  login.Token = "tk1";
  // A secret that is set shows as '***' and an empty one as '', so a log tells which were sent
  // without giving their values or lengths.
  EXPECT_EQ(login.String(),
            "username: 'alice' password: '***' token: '***' challenge_response: ''");
  AccessTokenResponse tokens;
  tokens.AccessToken = "AT";
  tokens.TokenType = "Bearer";
  tokens.ExpiresIn = 60;
  tokens.RefreshToken = "RT";
  tokens.Scope = "openid";
  EXPECT_EQ(tokens.String(),
            "access_token: '***' token_type: 'Bearer' expires_in: 60 refresh_token: '***' "
            "scope: 'openid'");
  LoginResponse answer;
  answer.Code = "CODE1";
  answer.State = "st";
  answer.Token = "TOK1";
  // Looks only for the absence of the code and the token, leaving the rest of the layout open.
  EXPECT_THAT(answer.String(), Not(HasSubstr("CODE1")));
  EXPECT_THAT(answer.String(), Not(HasSubstr("TOK1")));
}

using kovra::testing::MatchesShape;

// Checks 200 identifiers for form and for repeats.
TEST(UUIDTest, RandomVersion4Texts) {
  std::set<std::string> seen;
  // Has to exist before the loop, so that output logged while identifiers are made is seen by the
  // check at the end.
  stdlog::CaptureForTesting capture;
  for (int i = 0; i < 200; ++i) {
    Result<std::string> id = UUIDv4();
    ASSERT_TRUE(id.has_value());
    EXPECT_TRUE(MatchesShape("xxxxxxxx-xxxx-4xxx-xxxx-xxxxxxxxxxxx", *id)) << *id;
    // Index 19 is the first digit of the fourth group (8+1+4+1+4+1). Its top two bits are fixed to
    // 10 in this kind of UUID, which leaves 8, 9, a or b.
    EXPECT_NE(std::string_view("89ab").find((*id)[19]), std::string_view::npos) << *id;
    seen.insert(*id);
  }
  // A set drops duplicates, so a single repeat would make it smaller than 200.
  EXPECT_EQ(seen.size(), 200u);
  EXPECT_EQ(capture.Text(), "");
}

}  // namespace
}  // namespace kovra::model
