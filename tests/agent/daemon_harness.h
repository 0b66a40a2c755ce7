// Runs kovra-agent-unix as a child process for the agent tests and talks to
// its agent socket. Every harness object owns its temporary directory and
// its process: both are gone when it is destroyed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kovra::agenttest {

using Bytes = std::vector<uint8_t>;

// A private temporary directory, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Path of a built program of this tree (KOVRA_BUILD_DIR/<relative>).
std::string BuildPath(const std::string& relative);

// Writes the file; group and others never get write permission.
void WriteFile(const std::string& path, const std::string& text);
std::string ReadFile(const std::string& path);

struct DaemonOptions {
  std::vector<std::string> args;                  // after the program name
  std::map<std::string, std::string> set_env;     // added or replaced
  std::vector<std::string> unset_env;             // removed
  std::optional<mode_t> umask;                    // the child's creation mask
};

// Options that keep the daemon away from the user's own files: its
// configuration, AWS credentials and socket folder all inside dir.
DaemonOptions IsolatedDaemonOptions(const TempDir& dir, std::vector<std::string> args = {});

// How many socket folders ("kovra-agent…") the daemons left in dir.
int CountSocketFolders(const TempDir& dir);

// One running (or finished) daemon.
class Daemon {
 public:
  explicit Daemon(DaemonOptions options);
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  pid_t pid() const { return pid_; }
  // Waits until the process ends (killing it after `timeout`); the exit
  // status, or 128+signal.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Sends a signal.
  void Signal(int sig);
  // Waits until standard output holds `count` lines (or the process ended).
  std::string WaitForStdoutLines(int count, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::string Stdout() const;
  std::string Stderr() const;
  // The value of NAME in the Bourne-shell lines printed so far.
  std::string ExportedValue(const std::string& name) const;
  // Starts the daemon with -s and waits for its five export lines.
  static Daemon StartServing(DaemonOptions options);
  std::string AgentSocket() const { return ExportedValue("SSH_AUTH_SOCK"); }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// A client connection to an agent socket.
class AgentClient {
 public:
  explicit AgentClient(const std::string& socket_path);
  ~AgentClient();
  AgentClient(const AgentClient&) = delete;
  AgentClient& operator=(const AgentClient&) = delete;

  void SendRaw(const Bytes& bytes);
  // Ends our side of the stream; replies can still be read.
  void ShutdownWrite();
  // Sends one framed request of `type` with `payload`.
  void Send(uint8_t type, const Bytes& payload = {});
  // Reads one whole reply frame, length field included; empty when the
  // connection ended first.
  Bytes ReadFrame(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Send, then ReadFrame.
  Bytes Call(uint8_t type, const Bytes& payload = {});
  // True when the peer has closed the connection (reads end of stream).
  bool Closed(std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  int fd_ = -1;
};

// Wire helpers.
Bytes U32(uint32_t v);
Bytes Str(const std::string& s);
Bytes Str(const Bytes& b);
Bytes Cat(std::initializer_list<Bytes> parts);
Bytes Frame(uint8_t type, const Bytes& payload);
// A reply parsed: its type and the payload strings read in order.
struct ReplyReader {
  explicit ReplyReader(const Bytes& frame);
  uint8_t type = 0;
  Bytes payload;
  size_t pos = 0;
  bool AtEnd() const { return pos >= payload.size(); }
  uint32_t U32();
  uint8_t Byte();
  std::string String();
};
std::string Hex(const Bytes& b);

}  // namespace kovra::agenttest
