// Shell quoting, checked by handing the quoted values to real shells (the
// Unix programs print commands for sh and csh to evaluate).
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "encoding/shell_quote.h"

namespace kovra::encoding {
namespace {

// Runs `script` with `shell` and returns what it printed, or "<failed>".
std::string runShell(const std::string& shell, const std::string& script) {
  int out[2];
  if (::pipe(out) != 0) return "<failed>";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    // tcsh -f: no start-up file of the user's.
    const bool csh = shell.ends_with("csh");
    if (csh) ::execl(shell.c_str(), shell.c_str(), "-f", "-c", script.c_str(), static_cast<char*>(nullptr));
    ::execl(shell.c_str(), shell.c_str(), "-c", script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : "<failed>";
}

const std::vector<std::string>& hostileValues() {
  static const std::vector<std::string> values = {
      "/tmp/kovra-agent1/agent.42",
      "/tmp/with blanks/  two/agent.1",
      "/tmp/it's/\"quoted\"/agent.1",
      "/tmp/$HOME/${PATH}/$(touch /tmp/kovra-pwned)/`id`/agent.1",
      "/tmp/a;b&&c||d|e>f<g/agent.1",
      "/tmp/*?[a]~{x,y}/agent.1",
      "/tmp/bang!1!!/agent.1",
      "/tmp/back\\slash\\/agent.1",
      "-n",
  };
  return values;
}

TEST(ShellQuote, PlainValuesStayBare) {
  EXPECT_EQ(QuoteForBourneShell("/tmp/kovra-agent12/agent.42"), "/tmp/kovra-agent12/agent.42");
  EXPECT_EQ(QuoteForCShell("/tmp/kovra-agent12/agent.42"), "/tmp/kovra-agent12/agent.42");
  EXPECT_EQ(QuoteForBourneShell(""), "''");
  EXPECT_EQ(QuoteForBourneShell("a b"), "'a b'");
  EXPECT_EQ(QuoteForBourneShell("it's"), "'it'\\''s'");
  EXPECT_EQ(QuoteForCShell("a!b"), "'a'\\!'b'");
}

// One shell run for all values (shells start slowly on a busy machine): each
// value is set, then printed and ended by a line "--".
std::vector<std::string> readBack(const std::string& shell, const std::string& set_command,
                                  std::string (*quote)(std::string_view)) {
  std::string script;
  for (const std::string& value : hostileValues()) {
    script += set_command + quote(value) + "; printf '%s\\n--\\n' \"$V\"; ";
  }
  const std::string out = runShell(shell, script);
  std::vector<std::string> values;
  std::size_t start = 0;
  for (std::size_t end; (end = out.find("\n--\n", start)) != std::string::npos; start = end + 4) {
    values.push_back(out.substr(start, end - start));
  }
  return values;
}

TEST(ShellQuote, BourneShellReadsTheValueBack) {
  EXPECT_EQ(readBack("/bin/sh", "V=", QuoteForBourneShell), hostileValues());
}

TEST(ShellQuote, CShellReadsTheValueBack) {
  if (::access("/usr/bin/tcsh", X_OK) != 0) GTEST_SKIP() << "tcsh is not installed";
  EXPECT_EQ(readBack("/usr/bin/tcsh", "setenv V ", QuoteForCShell), hostileValues());
}

}  // namespace
}  // namespace kovra::encoding
