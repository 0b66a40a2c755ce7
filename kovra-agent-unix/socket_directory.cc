/*
 * Creates and deletes the uniquely named directory for the daemon's sockets. The caller owns the
 * returned path and hands it to RemoveSocketDirectory when done.
 */
#include "kovra-agent-unix/socket_directory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>

namespace kovra::agentunix {

Result<std::string> MakeSocketDirectory() {
  const char* tmpdir = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  const std::string base = (tmpdir && *tmpdir) ? tmpdir : "/tmp";
  std::random_device random;
  std::uniform_int_distribution<unsigned long> dist(0, 9999999999UL);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = base + "/kovra-agent" + std::to_string(dist(random));
    // mkdir both tests and claims the name in one step, so an existing directory is never adopted.
    // Only EEXIST draws another number; other errors would repeat.
    if (::mkdir(path.c_str(), 0700) == 0) {
      // The creation mask may have taken bits away; never more than 0700.
      ::chmod(path.c_str(), 0700);
      return path;
    }
    if (errno != EEXIST) return Fail("mkdir " + path + ": " + std::strerror(errno));
  }
  return Fail("mkdir " + base + "/kovra-agent*: too many attempts");
}

void RemoveSocketDirectory(const std::string& path) {
  if (path.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

}  // namespace kovra::agentunix
