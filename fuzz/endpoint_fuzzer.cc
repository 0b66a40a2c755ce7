// Address texts: the host:port forms of target addresses (relay prefixes,
// bracketed IPv6), the API endpoints users type, the relay's port argument
// and the server's RFC 3339 times. What Parse splits, Join must put back so
// that Parse splits it the same way; a time that parses must print as a
// text that parses to the same time.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_check.h"
#include "kovra-nc/port.h"
#include "utils/hostport/api_endpoint.h"
#include "utils/hostport/hostport.h"
#include "utils/model/time.h"

namespace kovra::fuzz {
namespace {

void fuzzHostPort(std::string_view text) {
  const hostport::HostPort parsed = hostport::Parse(text);
  (void)hostport::ParseExtenderPrefix(text);
  (void)hostport::CanonicalIP(text);
  // A host that still holds brackets after the split ("[[a]]:1"), a line
  // feed, or that starts with "/" (read back as a relay prefix once
  // bracketed) is no address anyone writes; Join is free to tidy it.
  if (parsed.port.empty() || parsed.host.find_first_of("[\n") != std::string::npos ||
      parsed.host.starts_with('/')) {
    return;
  }
  const std::string joined = hostport::Join(parsed.host, parsed.port);
  Check(hostport::Parse(joined) == parsed, "Parse(Join(Parse(s))) differs from Parse(s)");
}

void fuzzTime(std::string_view text) {
  auto time = model::Time::Parse(text);
  if (!time) return;
  (void)time->String();
  (void)time->ToSysTime();
  auto again = model::Time::Parse(time->ToRfc3339());
  Check(again.has_value() && *again == *time, "time text round trip differs");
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
  fuzz::fuzzHostPort(text);
  (void)hostport::ParseAPIEndpoint(text);
  if (auto port = nc::ParsePort(text)) fuzz::Check(*port >= 1, "port 0 accepted");
  fuzz::fuzzTime(text);
  return 0;
}
