/*
 * Points OpenSSL at the test CA through the process-wide SSL_CERT_FILE and puts the earlier
 * environment back on destruction.
 */
#include "tests/support/system_roots.h"

#include <cstdlib>
#include <optional>

namespace kovra::testing {

struct ScopedSystemRoots::Undo {
  std::optional<std::string> old_cert_file;
};

ScopedSystemRoots::ScopedSystemRoots(const std::string& ca_pem_path) : undo_(std::make_unique<Undo>()) {
  // Without an earlier value the optional stays empty, which tells the destructor to unset the
  // variable.
  if (const char* old = std::getenv("SSL_CERT_FILE")) undo_->old_cert_file = old;
  ::setenv("SSL_CERT_FILE", ca_pem_path.c_str(), 1);
}

ScopedSystemRoots::~ScopedSystemRoots() {
  if (undo_->old_cert_file) {
    ::setenv("SSL_CERT_FILE", undo_->old_cert_file->c_str(), 1);
  } else {
    ::unsetenv("SSL_CERT_FILE");
  }
}

}  // namespace kovra::testing
