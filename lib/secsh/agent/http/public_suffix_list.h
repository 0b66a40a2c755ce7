// Public suffixes ("com", "co.uk", "*.ck" but not "www.ck"): the domains
// under which anyone may register names, so that a cookie may not be set for
// the whole of one. The rules come from a source behind a small interface;
// on Debian and other Unix systems it is the publicsuffix package's list
// file, read once per process.
//
// Ownership: a PublicSuffixList is immutable after it is built and shared
// read-only between any number of cookie stores and threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>

#include "errors/error.h"

namespace kovra::agent::http {

// Where the cookie store learns which domains are public suffixes.
class PublicSuffixSource {
 public:
  virtual ~PublicSuffixSource() = default;
  // `domain` is lower-case ASCII without a leading or trailing dot.
  virtual bool IsPublicSuffix(std::string_view domain) const = 0;
};

// The rules of the list format (https://publicsuffix.org/list/): one rule a
// line, "//" comments, "*." wildcards and "!" exceptions; the implicit rule
// "*" makes every top-level label a public suffix.
class PublicSuffixList final : public PublicSuffixSource {
 public:
  static PublicSuffixList FromText(std::string_view text);
  // Fails when the file cannot be read.
  static Result<PublicSuffixList> FromFile(const std::string& path);

  bool IsPublicSuffix(std::string_view domain) const override;
  std::size_t size() const { return rules_.size() + wildcards_.size() + exceptions_.size(); }

 private:
  std::unordered_set<std::string> rules_;       // "co.uk"
  std::unordered_set<std::string> wildcards_;   // "ck" for "*.ck"
  std::unordered_set<std::string> exceptions_;  // "www.ck" for "!www.ck"
};

// Debian's list file, "/usr/share/publicsuffix/public_suffix_list.dat".
inline constexpr const char* kSystemPublicSuffixFile = "/usr/share/publicsuffix/public_suffix_list.dat";

// The system's list, read on first use. Without the file only the implicit
// rule applies (top-level labels), and one line is logged.
std::shared_ptr<const PublicSuffixSource> SystemPublicSuffixList();

}  // namespace kovra::agent::http
