// Starting programs and waiting for their end: one posix_spawn wrapper for
// every place that runs another program (the SSO helper, the launcher's ssh,
// the daemon's child command), and one text rule for how a program ended.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "platform/fd.h"

namespace kovra::platform {

struct SpawnRequest {
  // argv[0] is the program: looked up in PATH unless `path` is given.
  std::vector<std::string> argv{};
  std::string path{};
  // The child's environment; nullopt: this process's.
  std::optional<std::vector<std::string>> env{};
  // Standard input and error from /dev/null, standard output into a pipe
  // handed back as Process::output. Otherwise the streams are inherited.
  bool capture_output = false;
  // The child starts with no signal blocked (a daemon that waits for
  // signals on one thread blocks them everywhere else).
  bool unblock_signals = false;
};

// A started program. Ownership: the process owns the read end of the
// output pipe; the child itself is reaped by WaitForExit.
struct Process {
  pid_t pid = -1;
  Fd output;
};

// Starts the program; fails with the spawn's errno text.
Result<Process> Spawn(const SpawnRequest& request);

// How a program ended, from a wait status: success for exit status 0, else
// "exit status N" or "signal: <name>" (names in lower case, "killed").
Status ExitStatusError(int wait_status);

// Waits for `pid` (EINTR retried) and judges its end as ExitStatusError does.
Status WaitForExit(pid_t pid);

// Ends the program at once (SIGKILL); WaitForExit still reaps it.
void Kill(pid_t pid);

}  // namespace kovra::platform

namespace kovra::platform {

// Starting a daemon in the background, in two halves. ForkIntoBackground
// forks: the parent waits until the child finishes its start (or ends),
// copies what the child sent to its own standard output and exits (status 0
// when something came, else the child's); it never returns. The child, in a
// session of its own with standard input from /dev/null, gets the write end
// of that channel. Call it before any thread is started.
Result<Fd> ForkIntoBackground();

// The child's half: sends `text` to the waiting parent, which then exits,
// and points standard output (and standard error unless `keep_stderr`) at
// /dev/null, so that the daemon holds no terminal.
void FinishBackgroundStart(Fd channel, std::string_view text, bool keep_stderr);

}  // namespace kovra::platform
