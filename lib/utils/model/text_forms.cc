// Text forms of the records that hold secrets: the secrets are shown as
// "***" (or left out) so that the forms are safe for log lines.
#include <fmt/format.h>

#include "utils/model/aws.h"
#include "utils/model/host.h"
#include "utils/model/login.h"
#include "utils/model/service_status.h"
#include "utils/model/text_form.h"
#include "utils/model/user.h"

namespace kovra::model {
namespace {

// An empty secret stays empty, so a log line still tells whether one was set. A set one becomes
// three asterisks whatever its length, so the length does not show either.
std::string mask(const std::string& secret) { return secret.empty() ? "" : "***"; }

}  // namespace

std::string LoginRequest::String() const {
  return fmt::format("username: '{}' password: '{}' token: '{}' challenge_response: '{}'",
                     Username, mask(Password), mask(Token), mask(ChallengeResponse));
}

std::string LoginResponse::String() const {
  return fmt::format(
      "redirect_uri: '{}' code: '{}' state: '{}' token: '{}' mfa: '{}' "
      "password_change_required: {}",
      RedirectURI, mask(Code), State, mask(Token), text::Format(MFAChallenge),
      PasswordChangeRequired);
}

std::string AccessTokenResponse::String() const {
  return fmt::format(
      "access_token: '{}' token_type: '{}' expires_in: {} refresh_token: '{}' scope: '{}'",
      mask(AccessToken), TokenType, ExpiresIn, mask(RefreshToken), Scope);
}

// Doubled braces are fmt's escape for literal ones: with both values set the result is "{***
// ***}", with both empty "{ }".
std::string MFASeed::TextForm() const {
  return fmt::format("{{{} {}}}", mask(SeedString), mask(SeedQRCode));
}

std::string User::String() const {
  using text::Format;
  // Placeholders and arguments pair up by position, so a new field must go at the same place in
  // both lists; two swapped strings would still compile and print under the wrong labels. This
  // piece and the next end in a space so that the three join up.
  std::string out = fmt::format(
      "id: '{}' source_user_id: '{}' created: '{}' updated: '{}' updated_by: '{}' author: '{}' "
      "principal: '{}' source: '{}' source_type: '{}' comment: '{}' tags: '{}' roles: '{}' "
      "attributes: '{}' permissions: '{}' ",
      ID, SourceUserID, Created, Updated, UpdatedBy, Author, Principal, Source, SourceType,
      Comment, Format(Tags), Format(Roles), Format(Attributes), Format(Permissions));
  out += fmt::format(
      "first_name: '{}' last_name: '{}' full_name: '{}' job_title: '{}' company: '{}' "
      "department: '{}' email: '{}' telephone: '{}' distinguished_name: '{}' locale: '{}' "
      "samaccountname: '{}' windows_account: '{}' unix_account: '{}' ",
      FirstName, LastName, FullName, JobTitle, Company, Department, Email, Telephone,
      DistinguishedName, Locale, SamAccountName, WindowsAccount, UnixAccount);
  out += fmt::format(
      "mfa: '{}' settings: '{}' external_id: '{}' authorized_keys: '{}' "
      "webauthn_credentials: '{}' stale_access_token: {} refresh_timestamp: '{}'",
      Format(MFA), Format(Settings), ExternalID, Format(AuthorizedKeys),
      Format(WebAuthnCredentials), StaleAccessToken, RefreshTimestamp);
  return out;
}

std::string AWSTokenResponse::String() const {
  return fmt::format("access_key_id: '{}' expires: '{}' descriptions: '{}'", AccessKeyID,
                     Expires.String(), text::Format(Descriptions));
}

// The order of the tests matters: with UseUserAccount set the answer is "DIRECTORY" even when
// Principal is filled in, and only a record with neither is "USER_DEFINED".
std::string HostPrincipalsObject::Type() const {
  if (UseUserAccount) return "DIRECTORY";
  if (!Principal.empty()) return "EXPLICIT";
  return "USER_DEFINED";
}

std::string HostPrincipalsObject::String() const {
  using text::Format;
  // The type is worked out by Type() at each call, so it cannot disagree with the principal and
  // use_user_account values printed beside it.
  return fmt::format(
      "principal: '{}' type: {} username_attribute: {} use_user_account: {} source: '{}' "
      "roles: '{}' applications: '{}' service_options: '{}' command_restrictions: '{}'",
      Principal, Type(), UsernameAttribute, UseUserAccount, Source, Format(Roles),
      Format(Applications), Format(ServiceOptions), Format(CommandRestrictions));
}

// Keeps the text before the first space: "31.0 abc" gives "31.0". Without a space, find returns
// npos and substr takes the whole text; an empty version stays empty.
std::string ServiceStatus::ServerVersion() const { return Version.substr(0, Version.find(' ')); }

}  // namespace kovra::model
