// The token file: its written form and permissions, and the files it refuses.
#include "kovra-cmd/authentication/token_file.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/agent/daemon_harness.h"

namespace kovra::cmd {
namespace {

// A missing file gives -1, so a comparison with 0600 fails rather than passing by chance.
int mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

TEST(TokenFileTest, WritesCompactJsonPrivateToTheUserAndReadsItBack) {
  agenttest::TempDir dir;
  const std::string path = dir.File("token.json");
  const TokenRecord record{"rt-1", "Y29va2ll"};
  ASSERT_TRUE(WriteTokenFile(path, record));
  // Compared byte for byte, which fixes the order of the fields and the absence of blanks and a
  // final newline.
  EXPECT_EQ(agenttest::ReadFile(path), R"({"refresh_token":"rt-1","cookie":"Y29va2ll"})");
  EXPECT_EQ(mode(path), 0600);
  auto read = ReadTokenFile(path);
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(*read, record);
}

// Both cases are a success with a default TokenRecord, not an error, so a first run needs no
// special handling by the caller.
TEST(TokenFileTest, MissingOrEmptyFileReadsAsNoSession) {
  agenttest::TempDir dir;
  auto missing = ReadTokenFile(dir.File("none.json"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, TokenRecord{});
  // The file gets mode 0600 so that the check for loose permissions cannot refuse it before its
  // content is looked at.
  agenttest::WriteFile(dir.File("empty.json"), "");
  ::chmod(dir.File("empty.json").c_str(), 0600);
  auto empty = ReadTokenFile(dir.File("empty.json"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, TokenRecord{});
}

// The mode given at creation has no effect on a file that already exists, so writing must also
// tighten an old 0644 file to 0600.
TEST(TokenFileTest, RewritingALooseFileLeavesItPrivate) {
  agenttest::TempDir dir;
  const std::string path = dir.File("token.json");
  agenttest::WriteFile(path, "{}");
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(WriteTokenFile(path, {"rt", ""}));
  EXPECT_EQ(mode(path), 0600);
}

TEST(TokenFileTest, RefusesCorruptTruncatedAndLooseFiles) {
  struct Case {
    std::string content;
    int mode;
    std::string error;
  };
  // The first four have a good mode and bad content; the last two have good content and a bad
  // mode. 0644 lets others read, while 0620 only lets the group write, so write access alone is
  // enough for a refusal.
  const std::vector<Case> cases = {
      {"not json", 0600, "failed to decode token file: not a JSON document"},
      {R"({"refresh_token":"rt-1","coo)", 0600, "failed to decode token file: not a JSON document"},
      {R"(["rt"])", 0600, "failed to decode token file: not a JSON object"},
      {R"({"refresh_token":7})", 0600, "failed to decode token file: \"refresh_token\" is not a string"},
      {R"({"refresh_token":"rt","cookie":""})", 0644, "is accessible by other users"},
      {R"({"refresh_token":"rt","cookie":""})", 0620, "is accessible by other users"},
  };
  for (const Case& c : cases) {
    agenttest::TempDir dir;
    const std::string path = dir.File("token.json");
    agenttest::WriteFile(path, c.content);
    ::chmod(path.c_str(), c.mode);
    auto read = ReadTokenFile(path);
    ASSERT_FALSE(read) << c.content;
    // Looked for anywhere in the message, since the text on permissions is only a part of it.
    EXPECT_NE(read.error().Message().find(c.error), std::string::npos) << read.error().Message();
  }
}

TEST(TokenFileTest, RefusesAFileOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user 'nobody'";
  agenttest::TempDir dir;
  const std::string path = dir.File("token.json");
  // The JSON is well formed and the mode becomes 0600, so the owner is the only thing left to
  // refuse. The chown comes last, after content and mode are set.
  agenttest::WriteFile(path, R"({"refresh_token":"planted","cookie":""})");
  ::chmod(path.c_str(), 0600);
  ASSERT_EQ(::chown(path.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  auto read = ReadTokenFile(path);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().Message(), "token file " + path + " belongs to another user");
}

}  // namespace
}  // namespace kovra::cmd
