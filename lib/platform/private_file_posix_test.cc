// POSIX modes of private files and folders.
#include "platform/private_file.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kovra::platform {
namespace {

// Each test works in its own folder under TMPDIR, or under /tmp when that is unset or empty, and
// removes it at the end.
class PrivateFilePosixTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    std::string base = (tmp && *tmp) ? tmp : "/tmp";
    std::vector<char> name(base.begin(), base.end());
    for (char c : std::string_view("/kovra-private-XXXXXX")) name.push_back(c);
    name.push_back('\0');
    ASSERT_NE(::mkdtemp(name.data()), nullptr);
    dir_ = name.data();
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  static unsigned mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    // The mask keeps the permission, set-id and sticky bits and drops the file type, so the result
    // compares directly with values such as 0600.
    return st.st_mode & 07777;
  }
  static std::string content(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // Lists every name but "." and "..", hidden ones included, so a leftover temporary file shows
  // up.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir_.c_str());
    while (dirent* e = ::readdir(d)) {
      if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") names.push_back(e->d_name);
    }
    ::closedir(d);
    return names;
  }

  std::string dir_;
};

// The old file is longer than the new text and open to all, so a write in place could show as a
// leftover tail or a wider mode.
TEST_F(PrivateFilePosixTest, ReplacesAWiderFileWholeAndPrivate) {
  const std::string path = dir_ + "/agent.json";
  { std::ofstream(path) << "a much longer old content than the new one\n"; }
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  const ino_t old_inode = [&] { struct stat st {}; ::stat(path.c_str(), &st); return st.st_ino; }();

  ASSERT_TRUE(ReplacePrivateFile(path, "{}\n"));
  EXPECT_EQ(content(path), "{}\n");
  EXPECT_EQ(mode(path), 0600u);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The new file is created while the old one still exists, so the two cannot share an inode
  // number.
  EXPECT_NE(st.st_ino, old_inode) << "the old file was rewritten in place";
  EXPECT_EQ(entries(), std::vector<std::string>{"agent.json"}) << "a temporary file was left behind";
}

TEST_F(PrivateFilePosixTest, FailureLeavesNothingBehind) {
  const auto missing = ReplacePrivateFile(dir_ + "/missing/agent.json", "x");
  ASSERT_FALSE(missing);
  // Only the start is compared, since the error names the temporary file with its random ending.
  EXPECT_TRUE(missing.error().Message().starts_with("open " + dir_ + "/missing/agent.json")) << missing.error().Message();
  // Renaming over a folder fails after the temporary file was written.
  ASSERT_EQ(::mkdir((dir_ + "/taken").c_str(), 0700), 0);
  const auto taken = ReplacePrivateFile(dir_ + "/taken", "x");
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().Message().starts_with("rename " + dir_ + "/taken: ")) << taken.error().Message();
  EXPECT_EQ(entries(), std::vector<std::string>{"taken"});
}

TEST_F(PrivateFilePosixTest, DirectoriesAreMadePrivateWhateverTheMask) {
  // With a mask of 0 mkdir withholds nothing, so the 0700 must come from the code. The mask
  // belongs to the whole process and is restored before the first assertion that could leave the
  // test.
  const mode_t old_mask = ::umask(0);
  const auto made = MakePrivateDirectories(dir_ + "/home/.kovra/");
  ::umask(old_mask);
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(mode(dir_ + "/home"), 0700u);
  EXPECT_EQ(mode(dir_ + "/home/.kovra"), 0700u);

  // Folders that exist keep their mode.
  ASSERT_EQ(::chmod((dir_ + "/home").c_str(), 0755), 0);
  ASSERT_TRUE(MakePrivateDirectories(dir_ + "/home/.kovra"));
  EXPECT_EQ(mode(dir_ + "/home"), 0755u);

  { std::ofstream(dir_ + "/file") << "x"; }
  // stat on "file/sub" fails, the recursion reaches "file", finds that it is no folder and stops
  // there, so the error names "file" and not the full path.
  const auto blocked = MakePrivateDirectories(dir_ + "/file/sub");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().Message(), "mkdir " + dir_ + "/file: not a directory");
}

}  // namespace
}  // namespace kovra::platform
