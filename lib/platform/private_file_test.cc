/*
 * Checks the private file functions through their public interface, in a form that suits both
 * POSIX and Windows. Each test gets its own temporary folder. One follows a file through creation,
 * replacement and reading back; the other provokes failures and checks that the errors carry the
 * operation and the path and, where something is missing, ErrNotFound().
 */
#include "platform/private_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/host_command.h"

namespace kovra::platform {
namespace {

namespace fs = std::filesystem;

class PrivateFileTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = testing::MakeTempDir("kovra-platform"); }
  void TearDown() override {
    std::error_code ec;
    // The overload with an error code keeps a failed clean-up from throwing out of the test.
    fs::remove_all(dir_, ec);
  }
  std::string path(const std::string& rel) const { return dir_ + "/" + rel; }
  std::string dir_;
};

TEST_F(PrivateFileTest, ReplacesWholeFileReadableByOwnerOnly) {
  ASSERT_TRUE(MakeDirectories(path("a/b/c")).has_value());
  ASSERT_TRUE(MakeDirectories(path("a/b/c")).has_value());  // exists: fine
  const std::string secret = path("a/b/c/secret.json");
  // A long first version makes a leftover tail visible if the second write did not replace the
  // whole file.
  ASSERT_TRUE(ReplacePrivateFile(secret, std::string(100000, 'x')).has_value());
  ASSERT_TRUE(ReplacePrivateFile(secret, "short").has_value());
  auto back = ReadWholeFile(secret);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(*back, "short");
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(path("a/b/c")), fs::directory_iterator()), 1);
  std::string mode;
  if (!testing::UnderWine()) {
    ASSERT_EQ(testing::RunHostCommand("stat -c %a " + secret, &mode), 0);
    EXPECT_EQ(mode, "600\n");
  }
}

TEST_F(PrivateFileTest, ErrorsNameTheOperationAndThePath) {
  auto missing = ReadWholeFile(path("none"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(ErrNotFound()));
  EXPECT_EQ(missing.error().Message(), "open " + path("none") + ": no such file or directory");

  Status no_dir = ReplacePrivateFile(path("no/such/dir/f"), "x");
  ASSERT_FALSE(no_dir.has_value());
  EXPECT_TRUE(no_dir.error().Is(ErrNotFound()));

  ASSERT_TRUE(ReplacePrivateFile(path("file"), "x").has_value());
  Status under_file = MakeDirectories(path("file/sub"));
  ASSERT_FALSE(under_file.has_value());
  // Only the start is compared, because the system's wording of the reason differs between
  // platforms.
  EXPECT_TRUE(under_file.error().Message().starts_with("mkdir " + path("file"))) << under_file.error().Message();
}

}  // namespace
}  // namespace kovra::platform
