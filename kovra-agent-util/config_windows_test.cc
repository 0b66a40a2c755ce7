// Windows paths of the configuration: "\" separates folders as "/" does.
#include <gtest/gtest.h>

#include <filesystem>

#include "kovra-agent-util/config.h"
#include "tests/support/temp_dir.h"

namespace kovra::agentutil {
namespace {

TEST(ConfigWindowsTest, BackslashSeparatesFolders) {
  testing::TempDir dir;
  // Written with backslashes below the temporary folder, then checked and read with forward
  // slashes, so both must reach the same file. A failed read yields an empty configuration, which
  // differs from c.
  const std::string path = dir.Path("") + "\\home\\u\\.kovra\\agent.json";
  Configuration c{"", "", {{"https://a", ""}}};
  ASSERT_TRUE(WriteConfig(path, c).has_value());
  EXPECT_TRUE(std::filesystem::is_directory(dir.Path("home/u/.kovra")));
  EXPECT_EQ(ReadConfig(dir.Path("home/u/.kovra/agent.json")).value_or(Configuration{}), c);
}

}  // namespace
}  // namespace kovra::agentutil
