// Cookies: Set-Cookie header values through the RFC 6265 store and the
// agent's jar, and the jar's export text through import. The first byte
// picks the path:
//   even  Set-Cookie values, one a line; each line's cookies are stored for
//         one of a few server URLs, then read back, exported and imported
//         into a fresh jar, which must export the same text
//   odd   an export text given straight to ImportCookies, then the same
//         export, import, export check
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "secsh/agent/http/cookie_jar.h"
#include "secsh/agent/http/cookie_store.h"
#include "secsh/agent/http/public_suffix_list.h"

namespace kovra::fuzz {
namespace {

using agent::http::AgentCookieJar;
using agent::http::HttpCookie;

constexpr std::string_view kBaseUrl = "https://kovra.example.com";
const std::string kUrls[] = {
    "https://kovra.example.com/api/v1/auth", "https://kovra.example.com/",
    "https://www.kovra.example.com:8443/x/y?z", "http://kovra.example.com/plain",
    "https://other.example.org/", "https://[::1]:8443/a",
};

std::shared_ptr<AgentCookieJar> newJar() {
  auto jar = AgentCookieJar::New(kBaseUrl);
  Check(jar.has_value(), "a jar for the base URL");
  return *jar;
}

// Export, import into a fresh jar, export again: the texts must agree.
void checkExportRoundTrip(AgentCookieJar& jar) {
  auto text = jar.ExportCookies();
  if (!text) return;
  auto fresh = newJar();
  auto imported = fresh->ImportCookies(*text);
  Check(imported.has_value(), "an exported text does not import");
  auto again = fresh->ExportCookies();
  Check(again.has_value() && *again == *text, "cookie export round trip differs");
}

void fuzzSetCookie(std::string_view input) {
  auto jar = newJar();
  size_t url = 0;
  while (!input.empty()) {
    const size_t eol = input.find('\n');
    const std::string_view line = input.substr(0, eol);
    input = eol == std::string_view::npos ? std::string_view() : input.substr(eol + 1);
    std::optional<HttpCookie> cookie = agent::http::ParseSetCookie(line);
    if (!cookie) continue;
    jar->SetCookies(kUrls[url % std::size(kUrls)], std::span(&*cookie, 1));
    ++url;
  }
  for (const auto& u : kUrls) (void)jar->Cookies(u);
  checkExportRoundTrip(*jar);
}

void fuzzImport(std::string_view input) {
  auto jar = newJar();
  if (!jar->ImportCookies(input)) return;
  for (const auto& u : kUrls) (void)jar->Cookies(u);
  checkExportRoundTrip(*jar);
}

}  // namespace
}  // namespace kovra::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kovra::fuzz::QuietLogs();
  (void)kovra::agent::http::SystemPublicSuffixList();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kovra;
  if (size == 0) return 0;
  const std::string_view text = fuzz::AsText(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    fuzz::fuzzSetCookie(text);
  } else {
    fuzz::fuzzImport(text);
  }
  return 0;
}
