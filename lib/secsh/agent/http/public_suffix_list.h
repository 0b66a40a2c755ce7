// Public suffixes ("com", "co.uk", "*.ck" but not "www.ck"): the domains
// under which anyone may register names, so that a cookie may not be set for
// the whole of one. The rules come from a source behind a small interface;
// on Debian and other Unix systems it is the publicsuffix package's list
// file, read once per process.
//
// Ownership: a PublicSuffixList is immutable after it is built and shared
// read-only between any number of cookie stores and threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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
  // Every rule's text, one after the other, and three sorted tables of
  // (offset, length) into it: about 140 KiB for Debian's 9,500 rules, where
  // a hash set of strings took about 800 KiB.
  struct Span {
    uint32_t offset;
    uint32_t length;
  };
  using Table = std::vector<Span>;
  std::string_view text(Span s) const { return std::string_view(text_).substr(s.offset, s.length); }
  bool contains(const Table& table, std::string_view domain) const;
  void sort(Table& table);

  std::string text_;
  Table rules_;       // "co.uk"
  Table wildcards_;   // "ck" for "*.ck"
  Table exceptions_;  // "www.ck" for "!www.ck"
};

// Debian's list file, "/usr/share/publicsuffix/public_suffix_list.dat".
inline constexpr const char* kSystemPublicSuffixFile = "/usr/share/publicsuffix/public_suffix_list.dat";

// The system's list, read on the first question asked of it (a daemon that
// never meets a cookie with a Domain attribute never reads it). Without the
// file only the implicit rule applies (top-level labels), and one line is
// logged.
std::shared_ptr<const PublicSuffixSource> SystemPublicSuffixList();

}  // namespace kovra::agent::http
