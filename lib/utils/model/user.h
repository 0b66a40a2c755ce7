// Records of the role store: the current user with roles, attributes and
// WebAuthn credentials, and the user's authorized keys.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "utils/model/record.h"

namespace kovra::model {

// Travels as the "context" of a RoleObject. The record only carries the limits and enforces none
// of them itself.
struct ContextualLimit {
  bool Enabled = false;
  bool BlockRole = false;
  std::vector<std::string> Validity;
  // The start and end times and the time zone are plain text; nothing here parses or checks them,
  // so code that applies the limit has to handle empty or malformed values.
  std::string StartTime;
  std::string EndTime;
  std::string Timezone;
  std::vector<std::string> IPMasks;
  // Each entry ties a JSON name to a member. A member that is not listed is neither read nor
  // written, so a new field needs an entry here as well as its declaration.
  KOVRA_JSON_RECORD(ContextualLimit, Tag("enabled", &Self::Enabled),
                    Tag("block_role", &Self::BlockRole), Tag("validity", &Self::Validity),
                    Tag("start_time", &Self::StartTime), Tag("end_time", &Self::EndTime),
                    Tag("timezone", &Self::Timezone), Tag("ip_masks", &Self::IPMasks))
};

// One role of the user; only roles with PermitAgent are offered to the agent.
struct RoleObject {
  std::string ID;
  std::string Name;
  bool Explicit = false;
  bool Implicit = false;
  bool System = false;
  std::string GrantType;
  // Text, not a Time: a grant without a start or end shows up as an empty string, and comparing
  // with the clock needs a parse first.
  std::string GrantStart;
  std::string GrantEnd;
  int64_t FloatingLength = 0;
  std::string Comment;
  std::vector<std::string> Permissions;
  std::string AccessGroupID;
  // The JSON name is "principal_public_key_strings", which does not follow from the member's name;
  // look for that one in the server's answers.
  std::vector<std::string> PrincipalPublicKeys;
  // Starts false, so a role counts as permitted only once the flag has been set.
  bool PermitAgent = false;
  ContextualLimit Context;
  KOVRA_JSON_RECORD(RoleObject, Tag("id", &Self::ID), Tag("name", &Self::Name),
                    Tag("explicit", &Self::Explicit), Tag("implicit", &Self::Implicit),
                    Tag("system", &Self::System), Tag("grant_type", &Self::GrantType),
                    Tag("grant_start", &Self::GrantStart), Tag("grant_end", &Self::GrantEnd),
                    Tag("floating_length", &Self::FloatingLength), Tag("comment", &Self::Comment),
                    Tag("permissions", &Self::Permissions),
                    Tag("access_group_id", &Self::AccessGroupID),
                    Tag("principal_public_key_strings", &Self::PrincipalPublicKeys),
                    Tag("permit_agent", &Self::PermitAgent), Tag("context", &Self::Context))
};

// One key and value pair, despite the plural name; the user's attributes are a vector of these.
struct Attributes {
  std::string Key;
  std::string Value;
  KOVRA_JSON_RECORD(Attributes, Tag("key", &Self::Key), Tag("value", &Self::Value))
};

// The user's authenticator seed. Secret: its text form never shows it.
struct MFASeed {
  std::string SeedString;
  std::string SeedQRCode;
  std::string TextForm() const;
  // Masking happens in TextForm alone. The JSON form carries both values as they are, so it does
  // not belong in a log line.
  KOVRA_JSON_RECORD(MFASeed, Tag("seed_string", &Self::SeedString),
                    Tag("seed_qr_code", &Self::SeedQRCode))
};

// Contains the seed, so a status, and any record that holds one, is to be handled as a secret.
struct MFAStatus {
  std::string Status;
  MFASeed Seed;
  KOVRA_JSON_RECORD(MFAStatus, Tag("status", &Self::Status), Tag("seed", &Self::Seed))
};

// A key registered for the user for a limited time.
struct AuthorizedKey {
  std::string ID;
  std::string UserID;
  std::string Username;
  std::string Source;
  std::string PublicKey;  // authorized-keys line form
  // Both ends of the key's validity are text, and nothing in this record compares them with the
  // clock.
  std::string NotBefore;
  std::string NotAfter;
  int64_t ExpiresIn = 0;
  std::vector<std::string> SourceAddress;  // always written, null when empty
  std::vector<std::string> Fingerprints;
  std::string Name;
  std::string Comment;
  std::string Created;
  std::string Updated;
  std::string UpdatedBy;
  std::string Author;
  // OmitEmpty drops an empty string or list from the JSON, while Tag writes its member regardless.
  // Only id and source_address use Tag here, so those two appear even for a key with nothing
  // filled in; switching an entry from one to the other changes what the receiver sees.
  KOVRA_JSON_RECORD(AuthorizedKey, Tag("id", &Self::ID), OmitEmpty("user_id", &Self::UserID),
                    OmitEmpty("username", &Self::Username), OmitEmpty("source", &Self::Source),
                    OmitEmpty("public_key", &Self::PublicKey),
                    OmitEmpty("not_before", &Self::NotBefore),
                    OmitEmpty("not_after", &Self::NotAfter),
                    OmitEmpty("expires_in", &Self::ExpiresIn),
                    Tag("source_address", &Self::SourceAddress),
                    OmitEmpty("fingerprints", &Self::Fingerprints), OmitEmpty("name", &Self::Name),
                    OmitEmpty("comment", &Self::Comment), OmitEmpty("created", &Self::Created),
                    OmitEmpty("updated", &Self::Updated),
                    OmitEmpty("updated_by", &Self::UpdatedBy), OmitEmpty("author", &Self::Author))
};

struct AuthorizedKeys {
  // Read from its own JSON member and not derived from Items, so the two can differ. Loop over
  // Items and do not use this as an index bound.
  int64_t Count = 0;
  std::vector<AuthorizedKey> Items;
  KOVRA_JSON_RECORD(AuthorizedKeys, Tag("count", &Self::Count), Tag("items", &Self::Items))
};

// A WebAuthn credential of the user. Only the descriptive fields travel in
// JSON; the others are kept for the server's own use.
struct Credential {
  std::string ID;
  std::string CredentialID;
  std::string Name;
  std::string Comment;
  std::string LastUsed;
  std::string Created;
  std::string Author;
  std::string Updated;
  std::string UpdatedBy;
  // Not in JSON.
  std::string UserID;
  std::string SourceID;
  std::string CredentialData;
  std::string AuthenticatorData;
  std::string AttestationType;
  // UserID, SourceID, CredentialData, AuthenticatorData and AttestationType are missing from this
  // list, so a credential that goes through JSON and back has them empty.
  KOVRA_JSON_RECORD(Credential, Tag("id", &Self::ID), Tag("credential_id", &Self::CredentialID),
                    Tag("name", &Self::Name), Tag("comment", &Self::Comment),
                    Tag("last_used", &Self::LastUsed), Tag("created", &Self::Created),
                    Tag("author", &Self::Author), Tag("updated", &Self::Updated),
                    Tag("updated_by", &Self::UpdatedBy))
};

// The current user. Holds a password and an MFA seed: log it only through
// String().
struct User {
  std::string ID;
  std::string SourceUserID;
  std::string Created;
  std::string Updated;
  std::string Author;
  std::string UpdatedBy;
  std::string Principal;
  std::string Source;
  std::string SourceType;
  std::string Comment;
  std::vector<std::string> Tags;
  std::vector<RoleObject> Roles;
  // The type needs its namespace because the member of the same name hides it inside this struct.
  std::vector<model::Attributes> Attributes;
  std::vector<std::string> Permissions;
  std::string FirstName;
  std::string LastName;
  std::string FullName;
  std::string JobTitle;
  std::string Company;
  std::string Department;
  std::string Email;
  std::string Telephone;
  std::string DistinguishedName;
  std::string Locale;
  std::string SamAccountName;
  std::string WindowsAccount;
  std::string UnixAccount;
  // String() leaves this out entirely, without even a mask, but the JSON record below includes it.
  // Another secret added to this struct must likewise be left out or masked in String().
  std::string Password;
  MFAStatus MFA;
  RawJson Settings;
  std::string ExternalID;
  // A bare list, unlike the AuthorizedKeys record above, which wraps its items with a count. The
  // member's name hides that type inside this struct.
  std::vector<AuthorizedKey> AuthorizedKeys;
  std::vector<Credential> WebAuthnCredentials;
  bool StaleAccessToken = false;
  std::string RefreshTimestamp;

  // Every field but the password, "id: '...' source_user_id: '...' ...".
  std::string String() const;

  // The names are the wire format and are not uniform: "updatedby" has no underscore, though
  // AuthorizedKey and Credential use "updated_by", and "RefreshTimestamp" is capitalized. Tidying
  // them would break the match with the other side. All entries use Tag, so empty members are
  // written too.
  KOVRA_JSON_RECORD(
      User, Tag("id", &Self::ID), Tag("source_user_id", &Self::SourceUserID),
      Tag("created", &Self::Created), Tag("updated", &Self::Updated), Tag("author", &Self::Author),
      Tag("updatedby", &Self::UpdatedBy), Tag("principal", &Self::Principal),
      Tag("source", &Self::Source), Tag("source_type", &Self::SourceType),
      Tag("comment", &Self::Comment), Tag("tags", &Self::Tags), Tag("roles", &Self::Roles),
      Tag("attributes", &Self::Attributes), Tag("permissions", &Self::Permissions),
      Tag("first_name", &Self::FirstName), Tag("last_name", &Self::LastName),
      Tag("full_name", &Self::FullName), Tag("job_title", &Self::JobTitle),
      Tag("company", &Self::Company), Tag("department", &Self::Department),
      Tag("email", &Self::Email), Tag("telephone", &Self::Telephone),
      Tag("distinguished_name", &Self::DistinguishedName), Tag("locale", &Self::Locale),
      Tag("samaccountname", &Self::SamAccountName),
      Tag("windows_account", &Self::WindowsAccount), Tag("unix_account", &Self::UnixAccount),
      Tag("password", &Self::Password), Tag("mfa", &Self::MFA), Tag("settings", &Self::Settings),
      Tag("external_id", &Self::ExternalID), Tag("authorized_keys", &Self::AuthorizedKeys),
      Tag("webauthn_credentials", &Self::WebAuthnCredentials),
      Tag("stale_access_token", &Self::StaleAccessToken),
      Tag("RefreshTimestamp", &Self::RefreshTimestamp))
};

}  // namespace kovra::model
