/*
 * Keeps header fields in a flat list that preserves order and duplicates, and finds them by
 * scanning it with a case-insensitive comparison of names.
 */
#include "secsh/agent/http/http_message.h"

#include "encoding/ascii.h"

#include <algorithm>
#include <cctype>

namespace kovra::agent::http {

void HttpHeaders::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void HttpHeaders::Set(std::string name, std::string value) {
  // Del must read the name before Add moves it away. The new field goes to the end of the list,
  // not to the old one's place.
  Del(name);
  Add(std::move(name), std::move(value));
}

void HttpHeaders::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return encoding::AsciiEqualsIgnoreCase(f.first, name); });
}

std::string HttpHeaders::Get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (encoding::AsciiEqualsIgnoreCase(n, name)) return v;
  }
  // A field with an empty value gives the same result; Has tells the two apart.
  return "";
}

std::vector<std::string> HttpHeaders::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : fields_) {
    if (encoding::AsciiEqualsIgnoreCase(n, name)) out.push_back(v);
  }
  return out;
}

bool HttpHeaders::Has(std::string_view name) const {
  return std::ranges::any_of(fields_, [&](const auto& f) { return encoding::AsciiEqualsIgnoreCase(f.first, name); });
}

}  // namespace kovra::agent::http
