// Decoded public keys kept by their blob and labels, for blobs that come
// back again and again: the CA's key and the principal keys of every
// identities answer. A hit costs a lookup instead of parsing the blob and
// the crypto library's checks of the key.
//
//   secsh::PublicKeyCache keys;
//   auto key = keys.Decode(blob, "pk-1", "grp", "comment");   // as DecodePublicKey
//
// Keys are immutable and shared with every caller that decoded the same
// blob under the same labels. Failures are not kept.
//
// Threads: any number. Bounded: past its capacity the least recently used
// key goes.
#pragma once

#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "errors/error.h"
#include "secsh/buffer.h"
#include "secsh/public_key.h"

namespace kovra::secsh {

class PublicKeyCache {
 public:
  explicit PublicKeyCache(std::size_t capacity = 64) : capacity_(capacity == 0 ? 1 : capacity) {}
  PublicKeyCache(const PublicKeyCache&) = delete;
  PublicKeyCache& operator=(const PublicKeyCache&) = delete;

  // As DecodePublicKey.
  Result<PublicKeyPtr> Decode(ByteView blob, std::string_view id, std::string_view group_id,
                              std::string_view comment);

 private:
  struct Entry {
    PublicKeyPtr key;
    std::list<std::string>::iterator use;  // its place in uses_
  };

  const std::size_t capacity_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
  std::list<std::string> uses_;  // most recent first
};

}  // namespace kovra::secsh
