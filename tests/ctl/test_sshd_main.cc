// kovra-test-sshd: a private loopback sshd that trusts one SSH user CA, for
// scripts (the demo). Prints "PORT <n>" once sshd listens, then runs until
// SIGTERM, SIGINT or SIGHUP (also sent when the parent process dies), and
// removes everything it made.
//
//   kovra-test-sshd CA_PUBLIC_KEY_FILE
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "tests/agent/sshd_harness.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CA_PUBLIC_KEY_FILE\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1]);
  std::stringstream ca;
  ca << in.rdbuf();
  if (!in || ca.str().empty()) {
    std::fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[1]);
    return 1;
  }

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGHUP);
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() == 1) return 1;  // the parent is already gone

  std::string key = ca.str();
  while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
  kovra::agenttest::Sshd sshd({key, ""});
  if (!sshd.ok()) {
    std::fprintf(stderr, "sshd did not start:\n%s\n", sshd.Log().c_str());
    return 1;
  }
  std::printf("PORT %d\n", sshd.port());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}
