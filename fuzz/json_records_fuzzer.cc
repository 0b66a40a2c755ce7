// The server's JSON records and the agent configuration file: every record
// that decodes must encode to a text that decodes to a record that encodes
// to the same text, and its text form must be printable.
//
// Seeds: the test server's answers and configuration files.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_check.h"
#include "kovra-agent-util/config.h"
#include "utils/model/aws.h"
#include "utils/model/host.h"
#include "utils/model/json_codec.h"
#include "utils/model/login.h"
#include "utils/model/service_status.h"
#include "utils/model/text_form.h"
#include "utils/model/user.h"
#include "utils/response/error_response.h"

namespace kovra::fuzz {
namespace {

namespace json = model::json;

template <class T>
void roundTrip(const json::Value& value) {
  auto record = json::FromValue<T>(value);
  if (!record) return;
  (void)model::text::Format(*record);
  const std::string text = json::ToJson(*record);
  auto again = json::FromJson<T>(text);
  Check(again.has_value(), std::string(T::kJsonName) + ": an encoded record does not decode");
  // Compared as written: a raw JSON field that was absent comes back as the
  // "null" it was written as, which writes the same.
  Check(model::json::ToJson(*again) == text, std::string(T::kJsonName) + ": round trip differs");
}

template <class... T>
void roundTripAll(const json::Value& value) {
  (roundTrip<T>(value), ...);
}

void fuzzConfiguration(std::string_view text) {
  auto config = agentutil::ParseConfig(text);
  if (!config) return;
  (void)config->String();
  auto again = agentutil::ParseConfig(agentutil::FormatConfig(*config));
  Check(again.has_value(), "a configuration we wrote does not parse");
  Check(*again == *config, "configuration round trip differs");
}

}  // namespace
}  // namespace kovra::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kovra::fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kovra;
  const std::string_view text = fuzz::AsText(data, size);
  fuzz::fuzzConfiguration(text);
  auto value = model::json::Parse(text);
  if (!value) return 0;
  fuzz::roundTripAll<model::User, model::LinkedAWSRolesResponse, model::AWSTokenResponse,
                     model::HostsGetResponseObject, model::AuthorizedKeys, model::ServiceStatus,
                     model::LoginResponse, model::AccessTokenResponse, model::MFAChallenge,
                     response::ErrorResponse, response::ErrorResponseMessage>(*value);
  return 0;
}
