#include "secsh/agent/http/public_suffix_list.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "utils/logging/std_log.h"

namespace kovra::agent::http {

PublicSuffixList PublicSuffixList::FromText(std::string_view text) {
  PublicSuffixList list;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    // A rule is the first white-space-free run of its line.
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
    const std::size_t stop = line.find_first_of(" \t\r");
    if (stop != std::string_view::npos) line = line.substr(0, stop);
    if (line.empty() || line.starts_with("//")) continue;
    std::string rule;
    for (char c : line) rule += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (rule.starts_with('!')) {
      list.exceptions_.insert(rule.substr(1));
    } else if (rule.starts_with("*.")) {
      list.wildcards_.insert(rule.substr(2));
    } else {
      list.rules_.insert(std::move(rule));
    }
  }
  return list;
}

Result<PublicSuffixList> PublicSuffixList::FromFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail("open " + path + ": " + std::strerror(errno));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Fail("read " + path + ": " + std::strerror(errno));
  return FromText(text);
}

bool PublicSuffixList::IsPublicSuffix(std::string_view domain) const {
  if (domain.empty()) return false;
  const std::string d(domain);
  if (exceptions_.contains(d)) return false;
  if (rules_.contains(d)) return true;
  const std::size_t dot = d.find('.');
  // The implicit rule "*": a single label is a public suffix.
  if (dot == std::string::npos) return true;
  return wildcards_.contains(d.substr(dot + 1));
}

std::shared_ptr<const PublicSuffixSource> SystemPublicSuffixList() {
  static const std::shared_ptr<const PublicSuffixSource> list = [] {
    auto loaded = PublicSuffixList::FromFile(kSystemPublicSuffixFile);
    if (!loaded) {
      stdlog::Printf("Public suffix list unavailable, only top-level domains are public: {}\n",
                     loaded.error().Message());
      return std::make_shared<const PublicSuffixList>(PublicSuffixList::FromText(""));
    }
    return std::make_shared<const PublicSuffixList>(std::move(*loaded));
  }();
  return list;
}

}  // namespace kovra::agent::http
