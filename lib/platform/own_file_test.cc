/*
 * Runs ReadOwnFile against real files in a fresh temporary folder for each test. One test reads an
 * accepted file, one walks a table of paths that must be refused and compares the full error text,
 * and one gives a file to another user, which needs root.
 */
#include "platform/own_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace kovra::platform {
namespace {

namespace fs = std::filesystem;

class OwnFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kovra-own-file-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string make(const std::string& name, const std::string& text, mode_t mode) {
    const std::string path = dir_ + "/" + name;
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // the mode changes. The explicit chmod is needed because the umask could otherwise strip bits
    // such as the group write in 0620.
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
    return path;
  }
  std::string dir_;
};

TEST_F(OwnFile, ReadsAPrivateRegularFile) {
  const std::string path = make("agent.json", "{\"id\": \"x\"}", 0600);
  auto text = ReadOwnFile(path, 1 << 20);
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text, "{\"id\": \"x\"}");
  // World-readable is fine; only writers matter.
  ::chmod(path.c_str(), 0644);
  EXPECT_TRUE(ReadOwnFile(path, 1 << 20));
}

TEST_F(OwnFile, RefusesWhatARequestMustNotMakeItRead) {
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string link = dir_ + "/link";
  fs::create_symlink(make("target", "{}", 0600), link);
  // The 1025-byte file is one byte over the limit of 1024 used below. /dev/zero is usually
  // writable by everyone, yet its row expects the file type error, because that check comes first.
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {"/dev/zero", "/dev/zero: not a regular file"},
      {fifo, fifo + ": not a regular file"},  // no writer: must not block
      {dir_, dir_ + ": not a regular file"},
      {link, "open " + link + ": a symbolic link"},
      {make("group", "{}", 0620), dir_ + "/group: writable by group or others"},
      {make("world", "{}", 0602), dir_ + "/world: writable by group or others"},
      {make("big", std::string(1025, ' '), 0600), dir_ + "/big: larger than 1024 bytes"},
  };
  for (const auto& c : cases) {
    auto text = ReadOwnFile(c.path, 1024);
    ASSERT_FALSE(text) << c.path;
    EXPECT_EQ(text.error().Message(), c.error);
  }
  auto missing = ReadOwnFile(dir_ + "/missing", 1024);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrFileNotFound()));
  EXPECT_EQ(missing.error().Message(), "open " + dir_ + "/missing: no such file or directory");
}

TEST_F(OwnFile, RefusesAnotherUsersFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  const std::string path = make("theirs", "{}", 0600);
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  // The reader is root here, so neither of the accepted owners matches 65534.
  auto text = ReadOwnFile(path, 1024);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().Message(), path + ": not owned by the current user");
}

}  // namespace
}  // namespace kovra::platform
