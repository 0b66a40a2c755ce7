/*
 * Turns public suffix rules into sorted tables and answers by binary search whether a domain is a
 * public suffix. FromText copies each rule's lower-cased text into one string, files its position
 * under plain, wildcard or exception rules, and sorts the tables, which every lookup depends on.
 * FromFile passes a whole file through it. SystemList loads such a list on the first question, and
 * a failed load leaves an empty list in its place.
 */
#include "secsh/agent/http/public_suffix_list.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>

#include "encoding/ascii.h"
#include "utils/logging/std_log.h"

namespace kovra::agent::http {

PublicSuffixList PublicSuffixList::FromText(std::string_view text) {
  PublicSuffixList list;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    // On a last line without a newline this steps past text.size(), which ends the loop.
    pos = end + 1;
    // A rule is the first white-space-free run of its line.
    line = encoding::TrimAscii(line);
    const std::size_t stop = line.find_first_of(" \t\r");
    if (stop != std::string_view::npos) line = line.substr(0, stop);
    if (line.empty() || line.starts_with("//")) continue;
    PublicSuffixList::Table* table = &list.rules_;
    if (line.starts_with('!')) {
      table = &list.exceptions_;
      line.remove_prefix(1);
    } else if (line.starts_with("*.")) {
      // "*.ck" is stored as "ck", the part a lookup has left once it drops the first label.
      table = &list.wildcards_;
      line.remove_prefix(2);
    }
    // The offset must be taken before the text is appended. Offsets, unlike views, stay valid when
    // text_ reallocates or the list is moved.
    table->push_back({static_cast<uint32_t>(list.text_.size()), static_cast<uint32_t>(line.size())});
    for (char c : line) list.text_ += encoding::AsciiLower(c);
  }
  list.text_.shrink_to_fit();
  list.sort(list.rules_);
  list.sort(list.wildcards_);
  list.sort(list.exceptions_);
  return list;
}

void PublicSuffixList::sort(Table& table) {
  std::ranges::sort(table, [this](Span a, Span b) { return text(a) < text(b); });
  // A rule listed twice is one rule.
  auto same = std::ranges::unique(table, [this](Span a, Span b) { return text(a) == text(b); });
  table.erase(same.begin(), same.end());
  table.shrink_to_fit();
}

bool PublicSuffixList::contains(const Table& table, std::string_view domain) const {
  auto it = std::ranges::lower_bound(table, domain, std::less<>(), [this](Span s) { return text(s); });
  return it != table.end() && text(*it) == domain;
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
  if (contains(exceptions_, domain)) return false;
  if (contains(rules_, domain)) return true;
  const std::size_t dot = domain.find('.');
  // The implicit rule "*": a single label is a public suffix.
  if (dot == std::string_view::npos) return true;
  // A wildcard covers exactly one label: "foo.ck" leaves "ck" and matches, while "a.foo.ck" leaves
  // "foo.ck" and does not.
  return contains(wildcards_, domain.substr(dot + 1));
}

namespace {

// Debian's list, read when the first question comes.
class SystemList final : public PublicSuffixSource {
 public:
  bool IsPublicSuffix(std::string_view domain) const override {
    // Concurrent first callers wait here until list_ is set. A failed load also counts as done, so
    // the file is not tried again.
    std::call_once(once_, [this] {
      auto loaded = PublicSuffixList::FromFile(kSystemPublicSuffixFile);
      if (!loaded) {
        stdlog::Printf("Public suffix list unavailable, only top-level domains are public: {}\n",
                       loaded.error().Message());
        list_ = PublicSuffixList::FromText("");
      } else {
        list_ = std::move(*loaded);
      }
    });
    return list_.IsPublicSuffix(domain);
  }

 private:
  mutable std::once_flag once_;
  mutable PublicSuffixList list_;
};

}  // namespace

std::shared_ptr<const PublicSuffixSource> SystemPublicSuffixList() {
  static const std::shared_ptr<const PublicSuffixSource> list = std::make_shared<const SystemList>();
  return list;
}

}  // namespace kovra::agent::http
