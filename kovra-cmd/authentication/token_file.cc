/*
 * Converts between token records and their JSON text, and guards the file that holds it. Reading
 * passes through the owner and permission checks before anything is decoded; writing encodes the
 * whole record and leaves the replacement to the platform layer.
 */
#include "kovra-cmd/authentication/token_file.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kovra-cmd/platform.h"

namespace kovra::cmd {

// The ordered JSON type keeps the keys in insertion order. Bytes that are not valid UTF-8 are
// replaced instead of making dump throw.
std::string EncodeTokenRecord(const TokenRecord& record) {
  nlohmann::ordered_json j;
  j["refresh_token"] = record.refresh_token;
  j["cookie"] = record.cookie;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<TokenRecord> DecodeTokenRecord(std::string_view text) {
  TokenRecord record;
  if (text.empty()) return record;
  const auto failed = [](std::string_view reason) {
    return Fail(fmt::format("failed to decode token file: {}", reason));
  };
  nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return failed("not a JSON document");
  if (!j.is_object()) return failed("not a JSON object");
  // A missing or null key leaves its field empty and other keys are ignored: {"refresh_token":"a"}
  // gives token "a" and no cookie. Any other type fails the whole record.
  for (auto [key, field] : {std::pair{"refresh_token", &record.refresh_token},
                            std::pair{"cookie", &record.cookie}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return failed(fmt::format("\"{}\" is not a string", key));
    *field = it->get<std::string>();
  }
  return record;
}

Result<TokenRecord> ReadTokenFile(const std::string& path) {
  auto content = platform::ReadFileIfExists(path);
  if (!content) return Fail("failed to read token file", content.error());
  // The outer result tells a read error, the inner optional an absent file, which is a normal
  // first run.
  if (!*content) return TokenRecord{};
  auto info = platform::StatFile(path);
  if (!info) return Fail("failed to read token file", info.error());
  if (!info->owned_by_user) return Fail(fmt::format("token file {} belongs to another user", path));
  if (!info->private_to_owner) return Fail(fmt::format("token file {} is accessible by other users", path));
  return DecodeTokenRecord(**content);
}

Status WriteTokenFile(const std::string& path, const TokenRecord& record) {
  if (auto st = platform::WritePrivateFile(path, EncodeTokenRecord(record)); !st) {
    return Fail("failed to write token file", st.error());
  }
  return {};
}

}  // namespace kovra::cmd
