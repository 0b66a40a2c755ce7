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
#include <random>
#include <vector>

#include "secsh/buffer.h"
#include "tests/support/host_command.h"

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

// Runs a shell command on the host (host_command.h); returns its standard
// output, or nullopt when it exits non-zero.
inline std::optional<std::string> RunCommand(const std::string& cmd) {
  std::string out;
  if (kovra::testing::RunHostCommand(cmd, &out) != 0) return std::nullopt;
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

// Files made by outside tools, each set in its own directory. The
// directories are kept in the build tree (KOVRA_BUILD_DIR, else the test
// program's folder) under test-cache/ and shared by every test process of
// this user, so each key is made once per build; a set is published by
// renaming its finished directory into place, so processes running at the
// same time never see half of one. When the build tree cannot be written a
// temporary directory is used and removed at exit.
class KeygenDir {
 public:
  static KeygenDir& Get() {
    static KeygenDir dir;
    return dir;
  }

  // Runs the shell command `cmd` inside a fresh directory and returns that
  // directory once the command succeeded; the same `name`, command and
  // `inputs` (text the files depend on) give the same directory.
  std::optional<std::filesystem::path> Make(const std::string& name, const std::string& cmd,
                                            const std::string& inputs = "") {
    std::string key = name + "\n" + cmd + "\n" + inputs;
    if (auto it = made_.find(key); it != made_.end()) return it->second;
    char hash[32];
    snprintf(hash, sizeof hash, "%016zx", std::hash<std::string>{}(key));
    std::filesystem::path dir = root_ / (name + "-" + hash);
    std::optional<std::filesystem::path> result;
    std::error_code ec;
    if (std::filesystem::exists(dir / ".done", ec)) {
      result = dir;
    } else {
      std::filesystem::path tmp = root_ / (".tmp-" + std::to_string(std::random_device{}()));
      if (std::filesystem::create_directory(tmp, ec)) {
        bool ok = RunCommand("cd '" + tmp.generic_string() + "' && " + cmd).has_value() &&
                  std::ofstream(tmp / ".done").good();
        if (ok) {
          std::filesystem::rename(tmp, dir, ec);  // fails when another process was first
          if (std::filesystem::exists(dir / ".done", ec)) result = dir;
        }
        std::filesystem::remove_all(tmp, ec);
      }
    }
    made_[key] = result;
    return result;
  }

  // A key pair `<path>` / `<path>.pub` made with `ssh-keygen <type_args>`
  // and the comment "Kovra test key <name>"; nullopt when this OpenSSH
  // cannot make the type.
  std::optional<std::string> Key(const std::string& name, const std::string& type_args) {
    auto dir = Make("key-" + name, "ssh-keygen -q -N '' -C 'Kovra test key " + name + "' " +
                                       type_args + " -f key");
    if (!dir) return std::nullopt;
    return (*dir / "key").generic_string();
  }

  ~KeygenDir() {
    std::error_code ec;
    if (temporary_) std::filesystem::remove_all(root_, ec);
  }

 private:
  KeygenDir() {
    std::error_code ec;
    std::filesystem::path build;
    if (const char* dir = std::getenv("KOVRA_BUILD_DIR"); dir != nullptr && *dir != 0) {
      build = dir;
    } else {
      build = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
    }
    if (!build.empty()) {
      root_ = build / "test-cache" / ("secsh-" + kovra::testing::UserId());
      std::filesystem::create_directories(root_, ec);
      if (!ec) return;
    }
    root_ = kovra::testing::MakeTempDir("kovra-secsh");
    temporary_ = true;
  }
  std::filesystem::path root_;
  bool temporary_ = false;
  std::map<std::string, std::optional<std::filesystem::path>> made_;
};

}  // namespace kovra::secsh::testutil
