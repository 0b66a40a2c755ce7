/*
 * Runs real shell commands through Spawn and checks their output, the text for their end and the
 * failure to start one. Output is read to its end before WaitForExit, since a child blocked on a
 * full pipe would not end.
 */
#include "platform/process.h"

#include <gtest/gtest.h>

#include <array>

#include "platform/fd_io.h"

namespace kovra::platform {
namespace {

// Stops at end of file and on a read error alike, returning what came until then.
std::string readAll(const Fd& fd) {
  std::string out;
  std::array<uint8_t, 256> buf;
  for (;;) {
    auto n = ReadSome(fd.get(), buf);
    if (!n || *n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

TEST(Process, CapturesOutputWithTheGivenEnvironment) {
  auto child = Spawn({.argv = {"sh", "-c", "echo \"$GREETING\"; echo err >&2; cat"},
                      .env = std::vector<std::string>{"GREETING=hello", "PATH=/usr/bin:/bin"},
                      .capture_output = true});
  ASSERT_TRUE(child) << child.error().Message();
  // Standard input is /dev/null (cat ends at once) and standard error is dropped.
  EXPECT_EQ(readAll(child->output), "hello\n");
  EXPECT_TRUE(WaitForExit(child->pid));
}

TEST(Process, EndsAreDescribedOneWay) {
  struct Case {
    const char* script;
    const char* text;
  };
  // In these scripts $$ is the shell's own process id, so the spawned process itself dies from the
  // signal.
  const Case cases[] = {
      {"exit 3", "exit status 3"},
      {"kill -KILL $$", "signal: killed"},
      {"kill -TERM $$", "signal: terminated"},
  };
  for (const Case& c : cases) {
    auto child = Spawn({.argv = {"sh", "-c", c.script}});
    ASSERT_TRUE(child);
    auto end = WaitForExit(child->pid);
    ASSERT_FALSE(end) << c.script;
    EXPECT_EQ(end.error().Message(), c.text);
  }
}

TEST(Process, MissingProgramGivesTheErrnoText) {
  auto child = Spawn({.argv = {"kovra-no-such-program"}});
  // Spawn itself fails here, so there is no child to wait for.
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().Message(), "no such file or directory");
}

}  // namespace
}  // namespace kovra::platform
