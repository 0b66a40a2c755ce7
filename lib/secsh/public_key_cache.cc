#include "secsh/public_key_cache.h"

#include <utility>

namespace kovra::secsh {

namespace {

// The entry's name: each part behind its length, so that no two different
// blobs and labels share one.
std::string entryName(ByteView blob, std::string_view id, std::string_view group_id, std::string_view comment) {
  std::string name;
  name.reserve(blob.size() + id.size() + group_id.size() + comment.size() + 32);
  auto add = [&name](std::string_view part) {
    name += std::to_string(part.size());
    name += ':';
    name += part;
  };
  add(std::string_view(reinterpret_cast<const char*>(blob.data()), blob.size()));
  add(id);
  add(group_id);
  add(comment);
  return name;
}

}  // namespace

Result<PublicKeyPtr> PublicKeyCache::Decode(ByteView blob, std::string_view id, std::string_view group_id,
                                            std::string_view comment) {
  std::string name = entryName(blob, id, group_id, comment);
  {
    std::lock_guard lock(mu_);
    if (auto found = entries_.find(name); found != entries_.end()) {
      uses_.splice(uses_.begin(), uses_, found->second.use);
      return found->second.key;
    }
  }
  // Decoded outside the lock: two callers may decode the same blob at once,
  // and the second keeps the first's key.
  auto key = DecodePublicKey(blob, std::string(id), std::string(group_id), std::string(comment));
  if (!key) return std::unexpected(key.error());
  std::lock_guard lock(mu_);
  if (auto found = entries_.find(name); found != entries_.end()) return found->second.key;
  if (entries_.size() >= capacity_) {
    entries_.erase(uses_.back());
    uses_.pop_back();
  }
  uses_.push_front(name);
  entries_.emplace(std::move(name), Entry{*key, uses_.begin()});
  return *key;
}

}  // namespace kovra::secsh
