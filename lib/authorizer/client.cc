#include "authorizer/client.h"

#include <boost/url.hpp>
#include <regex>

#include "encoding/base64.h"

namespace kovra::authorizer {

Result<std::shared_ptr<Client>> Client::New(std::string_view endpoint, std::optional<agent::HttpClient> http) {
  std::string scheme;
  std::string host;
  if (endpoint.starts_with("http://") || endpoint.starts_with("https://")) {
    auto url = boost::urls::parse_uri(endpoint);
    if (!url) return Fail(url.error().message());
    scheme = url->scheme() == "https" ? "https" : "http";
    host = url->encoded_host_and_port();
  } else {
    static const std::regex pattern("([^:]+)(:(.+))?");
    std::cmatch m;
    std::string text(endpoint);
    if (!std::regex_search(text.c_str(), m, pattern)) return Fail("Malformed API endpoint");
    bool https = true;
    if (m[3].matched) {
      std::string port = m[3].str();
      uint64_t value = 0;
      if (port.empty() || port.size() > 19 || port.find_first_not_of("0123456789") != std::string::npos) {
        return Fail("Invalid port number");
      }
      value = std::stoull(port);
      https = value % 1000 == 443;
    }
    scheme = https ? "https" : "http";
    host = text;
  }
  std::string caApi = scheme + "://" + host;
  if (http) return std::shared_ptr<Client>(new Client(caApi, *http, nullptr));
  auto own = agent::NewAgentHttpsClient(caApi, "");
  if (!own) return std::unexpected(own.error());
  agent::HttpClient client = (*own)->HttpsClient();
  return std::shared_ptr<Client>(new Client(caApi, client, *own));
}

Result<agent::HttpResponse> Client::httpDo(agent::HttpRequest& request, const Authorizer* authorizer) const {
  if (authorizer) {
    if (auto signed_ = authorizer->Sign(request); !signed_) return std::unexpected(signed_.error());
  }
  return http_.Do(request);
}

Result<IdentitiesResponse> Client::GetIdentities(uint32_t, const Authorizer*, const secsh::PublicKey&,
                                                 std::string_view, std::string_view, std::string_view,
                                                 std::string_view, std::string_view) const {
  return Fail("not implemented");
}

Result<std::vector<uint8_t>> Client::SignWithPrincipalKey(std::string_view, std::string_view,
                                                           const secsh::PublicKey&, std::string_view,
                                                           std::span<const uint8_t>, const Authorizer*) const {
  return Fail("not implemented");
}

}  // namespace kovra::authorizer
