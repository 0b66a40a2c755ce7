// Makes a test CA stand for the system's trust roots while the object lives,
// where the platform lets a program do that: OpenSSL reads SSL_CERT_FILE;
// Windows takes the CA into the user's root store (and out again). Under
// wine the system root store is built from the host's certificate files and
// takes no root from a program: Unavailable() then says so, and the test
// skips what needs it.
//
//   ScopedSystemRoots roots(server_->CaPemPath());
//   if (!roots.Unavailable().empty()) GTEST_SKIP() << roots.Unavailable();
#pragma once

#include <memory>
#include <string>

namespace kovra::testing {

class ScopedSystemRoots {
 public:
  explicit ScopedSystemRoots(const std::string& ca_pem_path);
  ~ScopedSystemRoots();
  ScopedSystemRoots(const ScopedSystemRoots&) = delete;
  ScopedSystemRoots& operator=(const ScopedSystemRoots&) = delete;

  // Empty when the CA stands for the system's roots; otherwise why not.
  const std::string& Unavailable() const { return unavailable_; }

 private:
  struct Undo;
  std::string unavailable_;
  std::unique_ptr<Undo> undo_;
};

}  // namespace kovra::testing
