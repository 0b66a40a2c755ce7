// A private temporary folder for one test (MakeTempDir of host_command.h),
// removed with everything in it at the end of the scope, and whole-file
// helpers for the files a test puts there.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/host_command.h"

namespace kovra::testing {

class TempDir {
 public:
  TempDir() : path_(MakeTempDir("kovra-test")) {}
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // "<folder>/<rel>", or the folder itself for an empty `rel`.
  std::string Path(const std::string& rel) const { return rel.empty() ? path_ : path_ + "/" + rel; }

 private:
  std::string path_;
};

inline std::string ReadTextFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteTextFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace kovra::testing
