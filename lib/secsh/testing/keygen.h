// Test helper: keys and certificates made by the real OpenSSH and OpenSSL
// tools in one temporary directory per test process, each made once and only
// when a test asks for it. The directory is removed at exit.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "secsh/buffer.h"

namespace kovra::secsh::testutil {

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline Bytes ReadBytes(const std::filesystem::path& path) {
  std::string s = ReadFile(path);
  return Bytes(s.begin(), s.end());
}

// Runs a shell command; returns its standard output, or nullopt when it
// exits non-zero.
inline std::optional<std::string> RunCommand(const std::string& cmd) {
  FILE* p = popen((cmd + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) return std::nullopt;
  std::string out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  int rc = pclose(p);
  if (rc != 0) return std::nullopt;
  return out;
}

inline std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

inline std::vector<std::string> Words(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

class KeygenDir {
 public:
  static KeygenDir& Get() {
    static KeygenDir dir;
    return dir;
  }

  const std::filesystem::path& path() const { return dir_; }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  // A key pair `name` / `name.pub` made with `ssh-keygen -t <type>` and the
  // comment "Kovra test key <name>"; nullopt when this OpenSSH cannot make
  // the type.
  std::optional<std::string> Key(const std::string& name, const std::string& type_args) {
    if (auto it = made_.find(name); it != made_.end()) return it->second;
    std::string path = Path(name);
    auto ok = RunCommand("ssh-keygen -q -N '' -C 'Kovra test key " + name + "' " + type_args + " -f '" +
                  path + "'");
    std::optional<std::string> result;
    if (ok) result = path;
    made_[name] = result;
    return result;
  }

  // Runs `cmd` once per `name` (e.g. a certificate signing); true when it
  // succeeded.
  bool Once(const std::string& name, const std::string& cmd) {
    if (auto it = done_.find(name); it != done_.end()) return it->second;
    bool ok = RunCommand(cmd).has_value();
    done_[name] = ok;
    return ok;
  }

  ~KeygenDir() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

 private:
  KeygenDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kovra-secsh-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir_ = tmpl;
  }
  std::filesystem::path dir_;
  std::map<std::string, std::optional<std::string>> made_;
  std::map<std::string, bool> done_;
};

}  // namespace kovra::secsh::testutil
