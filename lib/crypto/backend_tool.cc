// Signs with, or verifies through, the crypto backend this program is linked
// with; the cross-backend tests run it for the other backend.
//   crypto_backend_tool sign DIR      (see cross_backend_files.h)
//   crypto_backend_tool verify DIR
// Exit status 0 on success, 1 with the reason on standard error otherwise.
#include <cstdio>
#include <string_view>

#include "crypto/cross_backend_files.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s sign|verify DIR\n", argv[0]);
    return 2;
  }
  const std::string_view action = argv[1];
  kovra::Status st = action == "sign" ? kovra::crypto::cross::SignAll(argv[2]) : kovra::crypto::cross::VerifyAll(argv[2]);
  if (!st) {
    std::fprintf(stderr, "%s: %s\n", argv[1], st.error().Message().c_str());
    return 1;
  }
  return 0;
}
