// Text forms of a public key file: the one-line authorized-key form
// ("type base64 comment") and the RFC 4716 SSH2 public key file.
#pragma once

#include <string>
#include <string_view>

#include "errors/error.h"
#include "secsh/public_key.h"

namespace kovra::secsh {

// "type base64" or "type base64 comment" (padded base64, no line end).
Result<std::string> EncodeSSHAuthorizedKey(const PublicKey& key);

// One authorized-key line ("[type] base64 [comment]", no leading options),
// or a whole RFC 4716 file. When `comment` is empty the line's comment is
// used.
Result<PublicKeyPtr> DecodeSSHAuthorizedKey(std::string_view text, std::string id,
                                            std::string group_id, std::string comment);

// An RFC 4716 file. When `comment` is empty the Subject header is used.
Result<PublicKeyPtr> DecodeSSH2PublicKey(std::string_view text, std::string id,
                                         std::string group_id, std::string comment);

}  // namespace kovra::secsh
