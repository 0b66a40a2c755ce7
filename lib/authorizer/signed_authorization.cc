/*
 * Turns a SignedAuthorization into the two forms it travels in: a binary form that is signed and a
 * JSON form that is sent. Sign() runs Serialize() through HMAC-SHA256 and stores the result in
 * Signature, which ToJSON() then includes and BearerHeader() wraps in Base64. Fields must
 * therefore be final before Sign() is called, and Sign() must come before BearerHeader().
 */
#include "authorizer/signed_authorization.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "crypto/hmac.h"
#include "encoding/base64.h"
#include "secsh/buffer.h"

namespace kovra::authorizer {

namespace {

void writeText(secsh::Writer& w, const std::string& text) {
  if (!text.empty()) w.WriteString(std::string_view(text));
}

}  // namespace

std::vector<uint8_t> SignedAuthorization::Serialize() const {
  // Ordered by JSON key: addresses, created, hostname, serviceToken, signerId,
  // targetHostname, targetUsername, token, uid, username, usernameSource,
  // usernameSourceId.
  secsh::Writer w;
  if (!Addresses.empty()) {
    // The outer length is known only once the items are written, so the string is opened first and
    // closed through its slot. For "a" and "bc" the inner strings take 5 + 6 = 11 bytes, which is
    // the outer length.
    size_t slot = w.BeginString();
    for (const auto& address : Addresses) w.WriteString(std::string_view(address));
    w.EndString(slot);
  }
  w.WriteU64(Created);
  writeText(w, Hostname);
  writeText(w, ServiceToken);
  writeText(w, SignerID);
  writeText(w, TargetHostname);
  writeText(w, TargetUsername);
  writeText(w, Token);
  // Going through int32_t keeps the two's-complement pattern, so the default UID of -1 is written
  // as FF FF FF FF.
  w.WriteU32(static_cast<uint32_t>(static_cast<int32_t>(UID)));
  writeText(w, Username);
  writeText(w, UsernameSource);
  writeText(w, UsernameSourceID);
  return w.Take();
}

std::vector<uint8_t> SignedAuthorization::ComputeSignature(std::span<const uint8_t> secret) const {
  return crypto::HmacSha256(secret, Serialize());
}

void SignedAuthorization::Sign(std::span<const uint8_t> secret) {
  Signature = encoding::EncodeBase64(ComputeSignature(secret), encoding::Base64::kRawStd);
}

std::string SignedAuthorization::ToJSON() const {
  // The ordered variant keeps insertion order, so the order of the statements below is the key
  // order of the output. The uid and created members are written even when they hold their
  // defaults.
  nlohmann::ordered_json j;
  j["uid"] = UID;
  j["created"] = Created;
  auto text = [&j](const char* key, const std::string& value) {
    if (!value.empty()) j[key] = value;
  };
  text("username", Username);
  text("usernameSource", UsernameSource);
  text("usernameSourceId", UsernameSourceID);
  text("hostname", Hostname);
  text("targetUsername", TargetUsername);
  text("targetHostname", TargetHostname);
  if (!Addresses.empty()) j["addresses"] = Addresses;
  text("signerId", SignerID);
  text("signature", Signature);
  text("token", Token);
  text("serviceToken", ServiceToken);
  // Texts from the server or the user may hold invalid UTF-8; replace rather
  // than throw.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string SignedAuthorization::BearerHeader() const {
  return "Bearer " + encoding::EncodeBase64(ToJSON(), encoding::Base64::kRawStd);
}

uint64_t NowMillis() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace kovra::authorizer
