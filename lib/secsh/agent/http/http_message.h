// The messages of the HTTP client: header fields, a request and a whole
// response. Plain values, copied freely.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kovra::agent::http {

// Header fields in the order given; names compare case-insensitively.
class HttpHeaders {
 public:
  // Appends a field (a second field of the same name is kept beside the first).
  void Add(std::string name, std::string value);
  // Replaces every field of that name by one field.
  void Set(std::string name, std::string value);
  void Del(std::string_view name);
  // The first value of that name, or "" when there is none.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url{};  // absolute http:// or https:// URL
  HttpHeaders headers{};
  std::string body{};  // sent as is; empty means no body
  // Whole-request time-out; zero means the client's own (240 s).
  std::chrono::milliseconds timeout{0};
};

struct HttpResponse {
  int status = 0;            // e.g. 200, 307
  std::string proto{};       // e.g. "HTTP/1.1"
  HttpHeaders headers{};     // of the final response
  std::string body{};        // the whole body, as received
  std::string url{};         // the URL that gave this response (after redirects)

  // The Location header, "" when absent. For the non-following client this
  // is where a 3xx answer points.
  std::string Location() const { return headers.Get("Location"); }
};

}  // namespace kovra::agent::http
