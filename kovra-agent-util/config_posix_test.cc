// The file modes of the configuration on POSIX, and the errors only a mode
// can provoke.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kovra-agent-util/config.h"
#include "tests/support/temp_dir.h"

namespace kovra::agentutil {
namespace {

using testing::TempDir;

mode_t modeOf(const std::string& path) {
  struct stat sb {};
  EXPECT_EQ(stat(path.c_str(), &sb), 0) << path;
  return sb.st_mode & 0777;
}

TEST(ConfigPosixTest, WriteMakesAPrivateFileAndFolderWhateverTheMask) {
  TempDir dir;
  mode_t old = umask(0);  // even with no mask the file is private
  std::string path = dir.Path("home/u/.kovra/agent.json");
  Configuration c{"", "s3cret", {{"https://a", ""}}};
  Status st = WriteConfig(path, c);
  umask(old);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(dir.Path("home/u/.kovra")), 0700u);

  // A wider mode of the old file does not survive a rewrite.
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  ASSERT_TRUE(WriteConfig(path, Configuration{}).has_value());
  EXPECT_EQ(modeOf(path), 0600u);

  // A write that fails leaves the old file as it was.
  ASSERT_EQ(chmod(dir.Path("home/u/.kovra").c_str(), 0500), 0);
  if (geteuid() != 0) {  // root writes into the folder all the same
    EXPECT_FALSE(WriteConfig(path, c).has_value());
    EXPECT_EQ(testing::ReadTextFile(path), FormatConfig({}));
  }
  ASSERT_EQ(chmod(dir.Path("home/u/.kovra").c_str(), 0700), 0);
}

TEST(ConfigPosixTest, UnreadableFileGivesTheOpenError) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads any file";
  TempDir dir;
  testing::WriteTextFile(dir.Path("locked.json"), "{}");
  chmod(dir.Path("locked.json").c_str(), 0);
  Result<Configuration> locked = ReadConfig(dir.Path("locked.json"));
  ASSERT_FALSE(locked.has_value());
  EXPECT_EQ(locked.error().Message(), "open " + dir.Path("locked.json") + ": permission denied");
}

}  // namespace
}  // namespace kovra::agentutil
