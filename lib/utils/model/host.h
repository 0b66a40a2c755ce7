// Records of the host store: the host search body and answer, hosts with
// their services, principals (accounts) and options.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "utils/model/record.h"

namespace kovra::model {

// The body of a host search; every empty field is left out.
struct HostSearchObject {
  // The fields are listed with OmitEmpty, so an untouched search encodes as {}. With Keywords
  // "web" and Port {22} the body is {"keywords":"web","port":[22]}.
  std::string ID;
  std::string Keywords;
  std::vector<std::string> DistinguishedName;
  std::string ExternalID;
  std::string InstanceID;
  std::string SourceID;
  std::vector<std::string> CommonName;
  std::vector<std::string> Organization;
  std::vector<std::string> OrganizationalUnit;
  std::vector<std::string> Address;
  std::vector<std::string> Service;
  // Only an empty list is left out; the elements are not looked at, so {0} is still sent as
  // "port":[0].
  std::vector<int64_t> Port;
  std::vector<std::string> Zone;
  std::vector<std::string> HostType;
  std::vector<std::string> HostClassification;
  std::vector<std::string> Role;
  std::vector<std::string> Scope;
  // False counts as empty and is left out, so the body cannot carry an explicit false: setting
  // false and never setting it give the same search. The same holds for Deployable.
  bool IgnoreDisabledSources = false;
  std::vector<std::string> Tags;
  std::vector<std::string> AccessGroupIDs;
  std::vector<std::string> CloudProviders;
  std::vector<std::string> CloudProviderRegions;
  bool Deployable = false;
  std::vector<std::string> Statuses;
  // A text, unlike the boolean filters above: "false" is not empty and is sent, while "" leaves
  // the key out.
  std::string Disabled;
  // The keys are written in the order of this list. A member that is missing here would compile
  // but silently stay out of the body.
  KOVRA_JSON_RECORD(
      HostSearchObject, OmitEmpty("id", &Self::ID), OmitEmpty("keywords", &Self::Keywords),
      OmitEmpty("distinguished_name", &Self::DistinguishedName),
      OmitEmpty("external_id", &Self::ExternalID), OmitEmpty("instance_id", &Self::InstanceID),
      OmitEmpty("source_id", &Self::SourceID), OmitEmpty("common_name", &Self::CommonName),
      OmitEmpty("organization", &Self::Organization),
      OmitEmpty("organizational_unit", &Self::OrganizationalUnit),
      OmitEmpty("address", &Self::Address), OmitEmpty("service", &Self::Service),
      OmitEmpty("port", &Self::Port), OmitEmpty("zone", &Self::Zone),
      OmitEmpty("host_type", &Self::HostType),
      OmitEmpty("host_classification", &Self::HostClassification),
      OmitEmpty("role", &Self::Role), OmitEmpty("scope", &Self::Scope),
      OmitEmpty("ignore_disabled_sources", &Self::IgnoreDisabledSources),
      OmitEmpty("tags", &Self::Tags), OmitEmpty("access_group_ids", &Self::AccessGroupIDs),
      OmitEmpty("cloud_providers", &Self::CloudProviders),
      OmitEmpty("cloud_provider_regions", &Self::CloudProviderRegions),
      OmitEmpty("deployable", &Self::Deployable), OmitEmpty("statuses", &Self::Statuses),
      OmitEmpty("disabled", &Self::Disabled))
};

// Both keys are written even when empty, as Tag fields are: a default object gives
// {"key":"","fingerprint":""}.
struct HostSSHPubKeysObject {
  std::string Key;
  std::string Fingerprint;
  KOVRA_JSON_RECORD(HostSSHPubKeysObject, Tag("key", &Self::Key),
                    Tag("fingerprint", &Self::Fingerprint))
};

struct HostCertificateInfoObject {
  std::string Subject;
  std::string Issuer;
  std::string Serial;
  // The validity bounds are plain texts, not Time, so decoding accepts them in whatever format
  // they come; code that compares them has to parse them first.
  std::string NotBefore;
  std::string NotAfter;
  // An empty list is written as null, and null reads back as an empty list, so the two cannot be
  // told apart after decoding. This goes for the other lists of this record too.
  std::vector<std::string> DNSNames;
  std::vector<std::string> EmailAddresses;
  std::vector<std::string> IPAddresses;
  std::vector<std::string> URIs;
  std::string FingerprintSHA1;
  std::string FingerprintSHA256;
  KOVRA_JSON_RECORD(HostCertificateInfoObject, Tag("subject", &Self::Subject),
                    Tag("issuer", &Self::Issuer), Tag("serial", &Self::Serial),
                    Tag("not_before", &Self::NotBefore), Tag("not_after", &Self::NotAfter),
                    Tag("dns_names", &Self::DNSNames),
                    Tag("email_addresses", &Self::EmailAddresses),
                    Tag("ip_addresses", &Self::IPAddresses), Tag("uris", &Self::URIs),
                    Tag("fingerprint_sha1", &Self::FingerprintSHA1),
                    Tag("fingerprint_sha256", &Self::FingerprintSHA256))
};

// Held by value in HostServiceObject, so it is written as a full object for every service,
// whatever its kind.
struct HostServiceDBParameters {
  std::string Protocol;
  std::string TLSCertificateValidation;
  std::string TLSCertificateTrustAnchors;
  // Must be a JSON integer that fits int64: a fraction such as 1.5 fails the whole document, while
  // null or a missing key leaves 0.
  int64_t AuditSkipBytes = 0;
  KOVRA_JSON_RECORD(HostServiceDBParameters, Tag("protocol", &Self::Protocol),
                    Tag("tls_certificate_validation", &Self::TLSCertificateValidation),
                    Tag("tls_certificate_trust_anchors", &Self::TLSCertificateTrustAnchors),
                    Tag("audit_skip_bytes", &Self::AuditSkipBytes))
};

// One service of a host ("SSH", "RDP", ...).
struct HostServiceObject {
  std::string Service;
  std::string Address;
  // A missing or null port reads as 0, so 0 cannot be told from "not given". The codec checks only
  // that the number is an integer within int64, not that it is a usable port.
  int64_t Port = 0;
  bool UseForPasswordRotation = false;
  int64_t SSHTunnelPort = 0;
  bool UsePlaintextVNC = false;
  std::string Source;
  std::string Realm;
  std::string LoginPageURL;
  std::string UsernameFieldName;
  std::string PasswordFieldName;
  std::string LoginRequestURL;
  std::string LoginRequestPasswordProperty;
  std::string AuthType;
  std::string Status;
  // Kept as text and not checked as a time, in contrast to Created and Updated below.
  std::string StatusUpdated;
  std::vector<std::string> AllowedDomains;
  std::string ServiceVersion;
  // Not optional: a missing or null value leaves the default Time, and encoding always writes some
  // time text. A text that is not RFC 3339 fails the decoding of the whole document, not just of
  // this service.
  Time Created;
  Time Updated;
  std::string CertificateTemplate;
  bool AllowModifiedWebParams = false;
  std::string ProtocolVersion;
  int64_t LatencyInMicroseconds = 0;
  // When the key is missing or null, the nested record keeps its defaults, so code can read it
  // without a presence check.
  HostServiceDBParameters DB;
  // Empty after decoding until code sets it, and lost when the service is encoded and decoded
  // again.
  std::string HostID;  // not in JSON
  // HostID is left out of this list on purpose of the JSON form; a new member that should travel
  // needs an entry here as well as its declaration.
  KOVRA_JSON_RECORD(
      HostServiceObject, Tag("service", &Self::Service), Tag("address", &Self::Address),
      Tag("port", &Self::Port), Tag("use_for_password_rotation", &Self::UseForPasswordRotation),
      Tag("ssh_tunnel_port", &Self::SSHTunnelPort),
      Tag("use_plaintext_vnc", &Self::UsePlaintextVNC), Tag("source", &Self::Source),
      Tag("realm", &Self::Realm), Tag("login_page_url", &Self::LoginPageURL),
      Tag("username_field_name", &Self::UsernameFieldName),
      Tag("password_field_name", &Self::PasswordFieldName),
      Tag("login_request_url", &Self::LoginRequestURL),
      Tag("login_request_password_property", &Self::LoginRequestPasswordProperty),
      Tag("auth_type", &Self::AuthType), Tag("status", &Self::Status),
      Tag("status_updated", &Self::StatusUpdated), Tag("allowed_domains", &Self::AllowedDomains),
      Tag("service_version", &Self::ServiceVersion), Tag("created", &Self::Created),
      Tag("updated", &Self::Updated), Tag("certificate_template", &Self::CertificateTemplate),
      Tag("allow_modified_web_params", &Self::AllowModifiedWebParams),
      Tag("protocol_version", &Self::ProtocolVersion),
      Tag("latency_in_microseconds", &Self::LatencyInMicroseconds), Tag("db", &Self::DB))
};

// Shared by HostPrincipalsObject and WhiteListGrant, so a changed key here alters both JSON forms.
struct HostRoleObject {
  std::string ID;
  std::string Name;
  // A missing key reads as false, that is, as a role that is not deleted.
  bool Deleted = false;
  KOVRA_JSON_RECORD(HostRoleObject, Tag("id", &Self::ID), Tag("name", &Self::Name),
                    Tag("deleted", &Self::Deleted))
};

// Arguments is one single text, not a list: a JSON array under "arguments" fails the decoding.
struct HostPrincipalApplicationsObject {
  std::string Name;
  std::string Application;
  std::string Arguments;
  std::string WorkingDirectory;
  KOVRA_JSON_RECORD(HostPrincipalApplicationsObject, Tag("name", &Self::Name),
                    Tag("application", &Self::Application), Tag("arguments", &Self::Arguments),
                    Tag("working_directory", &Self::WorkingDirectory))
};

// Flags start as false and stay so when their key is missing: {"shell":true} gives Shell true and
// the other five false.
struct SSHServiceOptionsObject {
  bool Shell = false;
  bool FileTransfer = false;
  bool Exec = false;
  bool Tunnels = false;
  bool X11 = false;
  bool Other = false;
  KOVRA_JSON_RECORD(SSHServiceOptionsObject, Tag("shell", &Self::Shell),
                    Tag("file_transfer", &Self::FileTransfer), Tag("exec", &Self::Exec),
                    Tag("tunnels", &Self::Tunnels), Tag("x11", &Self::X11),
                    Tag("other", &Self::Other))
};

// Has the same three keys as WebServiceOptionsObject but is a separate type, so a flag added to
// one does not appear in the other.
struct RDPServiceOptionsObject {
  bool FileTransfer = false;
  bool Audio = false;
  bool Clipboard = false;
  KOVRA_JSON_RECORD(RDPServiceOptionsObject, Tag("file_transfer", &Self::FileTransfer),
                    Tag("audio", &Self::Audio), Tag("clipboard", &Self::Clipboard))
};

struct WebServiceOptionsObject {
  bool FileTransfer = false;
  bool Audio = false;
  bool Clipboard = false;
  KOVRA_JSON_RECORD(WebServiceOptionsObject, Tag("file_transfer", &Self::FileTransfer),
                    Tag("audio", &Self::Audio), Tag("clipboard", &Self::Clipboard))
};

// There is no audio flag here; an "audio" key in the input is skipped like any unknown key.
struct VNCServiceOptionsObject {
  bool FileTransfer = false;
  bool Clipboard = false;
  KOVRA_JSON_RECORD(VNCServiceOptionsObject, Tag("file_transfer", &Self::FileTransfer),
                    Tag("clipboard", &Self::Clipboard))
};

// Holds amounts instead of flags. A missing key and an explicit 0 both read as 0, and 0 is written
// out, not omitted.
struct DBServiceOptionsObject {
  int64_t MaxBytesUpload = 0;
  int64_t MaxBytesDownload = 0;
  KOVRA_JSON_RECORD(DBServiceOptionsObject, Tag("max_bytes_upload", &Self::MaxBytesUpload),
                    Tag("max_bytes_download", &Self::MaxBytesDownload))
};

// An absent service is different from one with all flags off: null or no "ssh" key leaves SSH
// without a value, while "ssh":{} gives a present record whose flags are all false. Test for
// presence before reading a member.
struct HostServiceOptionsObject {
  std::optional<SSHServiceOptionsObject> SSH;
  std::optional<RDPServiceOptionsObject> RDP;
  std::optional<WebServiceOptionsObject> Web;
  std::optional<VNCServiceOptionsObject> VNC;
  std::optional<DBServiceOptionsObject> DB;
  KOVRA_JSON_RECORD(HostServiceOptionsObject, Tag("ssh", &Self::SSH), Tag("rdp", &Self::RDP),
                    Tag("web", &Self::Web), Tag("vnc", &Self::VNC), Tag("db", &Self::DB))
};

// Has the same JSON shape as HostRoleObject, but names a whitelist; it serves both as the default
// whitelist and inside each grant.
struct WhiteListHandle {
  std::string ID;
  std::string Name;
  bool Deleted = false;
  KOVRA_JSON_RECORD(WhiteListHandle, Tag("id", &Self::ID), Tag("name", &Self::Name),
                    Tag("deleted", &Self::Deleted))
};

// Pairs one whitelist with a list of roles. An empty role list is written as null and reads back
// as empty.
struct WhiteListGrant {
  WhiteListHandle Whitelist;
  std::vector<HostRoleObject> Roles;
  KOVRA_JSON_RECORD(WhiteListGrant, Tag("whitelist", &Self::Whitelist), Tag("roles", &Self::Roles))
};

struct HostCommandRestrictionsObject {
  bool Enabled = false;
  std::string RShellVariant;
  // Not optional, so "no default whitelist" shows only as empty fields: it is written as
  // {"id":"","name":"","deleted":false}, not as null.
  WhiteListHandle DefaultWhitelist;
  std::vector<WhiteListGrant> Whitelists;
  // This flag and the two audit flags default to false, so a missing key reads the same as an
  // explicit false.
  bool AllowNoMatch = false;
  bool AuditMatch = false;
  bool AuditNoMatch = false;
  std::string Banner;
  KOVRA_JSON_RECORD(HostCommandRestrictionsObject, Tag("enabled", &Self::Enabled),
                    Tag("rshell_variant", &Self::RShellVariant),
                    Tag("default_whitelist", &Self::DefaultWhitelist),
                    Tag("whitelists", &Self::Whitelists), Tag("allow_no_match", &Self::AllowNoMatch),
                    Tag("audit_match", &Self::AuditMatch),
                    Tag("audit_no_match", &Self::AuditNoMatch), Tag("banner", &Self::Banner))
};

// One account on a host. Holds the account's passphrase: log it only
// through String().
struct HostPrincipalsObject {
  std::string Principal;  // the account name
  // An ordinary JSON field: ToJson writes it in clear, also for a HostObject that holds this
  // principal. Such JSON text must be treated as a secret just like the record.
  std::string Passphrase;
  bool Rotate = false;
  // Separate from the field of the same name in HostServiceObject; nothing here keeps the two in
  // step.
  bool UseForPasswordRotation = false;
  std::string UsernameAttribute;
  bool UseUserAccount = false;
  std::string Source;
  std::vector<HostRoleObject> Roles;
  std::vector<HostPrincipalApplicationsObject> Applications;
  // Two levels can be absent: this optional as a whole, and each service within it. Reading an SSH
  // flag therefore needs a check of ServiceOptions and then of its SSH member.
  std::optional<HostServiceOptionsObject> ServiceOptions;
  // Held by value: when the key is missing or null, Enabled is false and the lists are empty.
  HostCommandRestrictionsObject CommandRestrictions;

  // "DIRECTORY" when UseUserAccount, else "EXPLICIT" with a principal name,
  // else "USER_DEFINED".
  std::string Type() const;
  // "principal: '...' type: ... username_attribute: ... use_user_account: ...
  // source: '...' roles: '...' applications: '...' service_options: '...'
  // command_restrictions: '...'"; never the passphrase.
  std::string String() const;

  // Type() is computed from the members and has no key, so a "type" in the input is ignored.
  // Passphrase is listed because the JSON form must carry it; only String() leaves it out.
  KOVRA_JSON_RECORD(HostPrincipalsObject, Tag("principal", &Self::Principal),
                    Tag("passphrase", &Self::Passphrase), Tag("rotate", &Self::Rotate),
                    Tag("use_for_password_rotation", &Self::UseForPasswordRotation),
                    Tag("username_attribute", &Self::UsernameAttribute),
                    Tag("use_user_account", &Self::UseUserAccount), Tag("source", &Self::Source),
                    Tag("roles", &Self::Roles), Tag("applications", &Self::Applications),
                    Tag("service_options", &Self::ServiceOptions),
                    Tag("command_restrictions", &Self::CommandRestrictions))
};

struct RotationStatusItem {
  std::string Principal;
  // No value means null or a missing key, which stays distinct from a real time. A present text
  // still has to be RFC 3339, or the whole document fails.
  std::optional<Time> LastRotated;
  std::optional<Time> LastError;
  std::string LastErrorDetails;
  KOVRA_JSON_RECORD(RotationStatusItem, Tag("principal", &Self::Principal),
                    Tag("last_rotated", &Self::LastRotated), Tag("last_error", &Self::LastError),
                    Tag("last_error_details", &Self::LastErrorDetails))
};

// Reached through the optional HostObject::PasswordRotation, so its defaults appear only when the
// host has a rotation object at all.
struct RotationMetadata {
  std::string AccessGroupID;
  bool UseMainAccount = false;
  std::string OperatingSystem;
  std::string WinRMAddress;
  int64_t WinRMPort = 0;
  std::string CertificateValidationOptions;
  std::string WinRMHostCertificateTrustAnchors;
  std::string Protocol;
  // Items name their principal by text. Decoding enforces neither uniqueness nor an order, so look
  // an entry up by comparing Principal, not by its position in HostObject::Principals.
  std::vector<RotationStatusItem> RotationStatus;
  std::string PasswordPolicyID;
  std::string ScriptTemplateID;
  // Optional here, unlike in HostServiceObject: an absent time is written back as null instead of
  // as a default time.
  std::optional<Time> Created;
  std::optional<Time> Updated;
  std::string CreatedBy;
  std::string UpdatedBy;
  KOVRA_JSON_RECORD(RotationMetadata, Tag("access_group_id", &Self::AccessGroupID),
                    Tag("use_main_account", &Self::UseMainAccount),
                    Tag("operating_system", &Self::OperatingSystem),
                    Tag("winrm_address", &Self::WinRMAddress), Tag("winrm_port", &Self::WinRMPort),
                    Tag("certificate_validation_options", &Self::CertificateValidationOptions),
                    Tag("winrm_host_certificate_trust_anchors",
                        &Self::WinRMHostCertificateTrustAnchors),
                    Tag("protocol", &Self::Protocol),
                    Tag("rotation_status", &Self::RotationStatus),
                    Tag("password_policy_id", &Self::PasswordPolicyID),
                    Tag("script_template_id", &Self::ScriptTemplateID),
                    Tag("created", &Self::Created), Tag("updated", &Self::Updated),
                    Tag("created_by", &Self::CreatedBy), Tag("updated_by", &Self::UpdatedBy))
};

// Both values must be JSON texts; a number or boolean under either key fails the decoding.
struct HostStatusObject {
  std::string K;
  std::string V;
  KOVRA_JSON_RECORD(HostStatusObject, Tag("k", &Self::K), Tag("v", &Self::V))
};

// Decoding is all or nothing: a value of the wrong type anywhere below, say in one service, fails
// the whole host. Unknown keys are skipped, so extra input fields do no harm.
struct HostObject {
  std::string ID;
  // Has three states: absent, false and true. "if (Deployable)" asks only whether a value is
  // present and is also true for a stored false; use value_or or dereference it to get the flag.
  // The same goes for the other optional booleans.
  std::optional<bool> Deployable;
  std::optional<bool> Tofu;
  std::optional<bool> StandAloneHost;
  std::string ExternalID;
  std::string InstanceID;
  std::vector<HostSSHPubKeysObject> SSHHostPubKeys;
  // Raw form and parsed record are decoded from separate keys. Nothing here derives one from the
  // other, so either may be present alone.
  std::string HostCertificateRaw;
  std::optional<HostCertificateInfoObject> HostCertificate;
  std::string ContactAddress;
  // Independent of the optional PasswordRotation below: the flag can be true with no rotation
  // record present, so check that one before dereferencing it.
  bool PasswordRotationEnabled = false;
  // Decoding leaves HostID empty in each service; code that needs the link back to this host must
  // copy ID into it.
  std::vector<HostServiceObject> Services;
  std::vector<HostPrincipalsObject> Principals;
  std::optional<RotationMetadata> PasswordRotation;
  std::string SourceID;
  std::string AccessGroupID;
  std::string CloudProvider;
  std::string CloudProviderRegion;
  // A list, not a map: the order is kept, and two items with an equal K both survive.
  std::vector<HostStatusObject> Status;
  // The host's own times are unchecked texts, while those of its services and of PasswordRotation
  // are Time values; comparing them needs a conversion.
  std::string Created;
  std::string Updated;
  std::string UpdatedBy;
  std::string DistinguishedName;
  std::string CommonName;
  std::string Organization;
  std::string OrganizationalUnit;
  std::string Zone;
  std::vector<std::string> Scope;
  std::string HostType;
  std::string HostClassification;
  std::string Comment;
  std::vector<std::string> Addresses;
  std::optional<bool> AuditEnabled;
  // A null inside the list is not dropped: ["a",null] decodes to "a" and an empty text.
  std::vector<std::string> Tags;
  std::string UserMessage;
  // A text, not a boolean: a JSON false under this key fails the whole host.
  std::string Disabled;
  // Some keys differ from their member names, such as "ssh_host_public_keys" for SSHHostPubKeys,
  // so the key cannot be derived from the member. Keys are matched exactly first, then ignoring
  // ASCII case; if "ID" and "id" both occur, the later one in the document wins.
  KOVRA_JSON_RECORD(
      HostObject, Tag("id", &Self::ID), Tag("deployable", &Self::Deployable),
      Tag("tofu", &Self::Tofu), Tag("stand_alone_host", &Self::StandAloneHost),
      Tag("external_id", &Self::ExternalID), Tag("instance_id", &Self::InstanceID),
      Tag("ssh_host_public_keys", &Self::SSHHostPubKeys),
      Tag("host_certificate_raw", &Self::HostCertificateRaw),
      Tag("host_certificate", &Self::HostCertificate),
      Tag("contact_address", &Self::ContactAddress),
      Tag("password_rotation_enabled", &Self::PasswordRotationEnabled),
      Tag("services", &Self::Services), Tag("principals", &Self::Principals),
      Tag("password_rotation", &Self::PasswordRotation), Tag("source_id", &Self::SourceID),
      Tag("access_group_id", &Self::AccessGroupID), Tag("cloud_provider", &Self::CloudProvider),
      Tag("cloud_provider_region", &Self::CloudProviderRegion), Tag("status", &Self::Status),
      Tag("created", &Self::Created), Tag("updated", &Self::Updated),
      Tag("updated_by", &Self::UpdatedBy), Tag("distinguished_name", &Self::DistinguishedName),
      Tag("common_name", &Self::CommonName), Tag("organization", &Self::Organization),
      Tag("organizational_unit", &Self::OrganizationalUnit), Tag("zone", &Self::Zone),
      Tag("scope", &Self::Scope), Tag("host_type", &Self::HostType),
      Tag("host_classification", &Self::HostClassification), Tag("comment", &Self::Comment),
      Tag("addresses", &Self::Addresses), Tag("audit_enabled", &Self::AuditEnabled),
      Tag("tags", &Self::Tags), Tag("user_message", &Self::UserMessage),
      Tag("disabled", &Self::Disabled))
};

// One host that fails to decode fails the whole answer, so there is no partial list.
struct HostsGetResponseObject {
  // Taken from the JSON as it stands and never compared with Items: {"count":120,"items":null}
  // gives 120 and an empty list. Use Items.size() to bound a loop.
  int64_t Count = 0;
  std::vector<HostObject> Items;
  KOVRA_JSON_RECORD(HostsGetResponseObject, Tag("count", &Self::Count), Tag("items", &Self::Items))
};

}  // namespace kovra::model
