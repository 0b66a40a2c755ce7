// What kovra-cmd needs from the operating system, in one place: the user's
// home and host name, starting the browser, the standard streams as raw byte
// channels, private files, the TCP connection to the bastion and the
// process-ending signals. platform_posix.cc implements it for Linux and other
// Unix systems; a Windows build supplies its own file behind the same header.
//
// Every function may be called from any thread unless it says otherwise.
#pragma once

#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"

namespace kovra::cmd::platform {

// ---- process -------------------------------------------------------------

// Sets the process up for a proxy command: the interrupt and terminate
// signals (console control events on Windows) end the process at once with
// status 0, and a peer that closes a pipe or socket shows as a write error
// instead of ending the process.
void InstallProcessHandlers();

// The current user's profile (home) directory, or "" when it cannot be found.
std::string HomeDirectory();
// The computer's host name, or "" when it is not known.
std::string HostName();
// The parts joined with the system's path separator.
std::string JoinPath(std::initializer_list<std::string_view> parts);
// The system's path separator.
char PathSeparator();

// ---- browser -------------------------------------------------------------

// The program and arguments that open a URL in the user's default browser
// when no browser command is given ("xdg-open"; "cmd /c start" on Windows).
std::vector<std::string> DefaultBrowserCommand();
// The URL as the last argument of the browser command. Windows starts the
// browser through the command shell, where "&" must be written "^&"; other
// systems pass arguments to the program untouched.
std::string BrowserURLArgument(std::string_view url);
// Starts argv[0] (looked up in PATH) with the other arguments, detached: its
// standard streams are the null device and nobody waits for it. Fails when
// the program cannot be started.
Status StartDetached(const std::vector<std::string>& argv);

// ---- standard streams ----------------------------------------------------

// Reads what standard input has, at most out.size() bytes; 0 at its end.
Result<std::size_t> ReadStandardInput(std::span<char> out);
// Writes all bytes to standard output.
Status WriteStandardOutput(std::span<const char> data);
Status CloseStandardOutput();

// ---- files ---------------------------------------------------------------

struct FileInfo {
  bool owned_by_user = false;     // the current user owns it
  bool private_to_owner = false;  // nobody else may read or write it
};

// The file's whole content, or nullopt when it does not exist. Errors read
// "open <path>: permission denied", "read <path>: is a directory" and the
// like; `opened` (when given) tells whether the file could be opened.
Result<std::optional<std::string>> ReadFileIfExists(const std::string& path, bool* opened = nullptr);
// Ownership and access of an existing file.
Result<FileInfo> StatFile(const std::string& path);
// Whether the path exists (a status error other than "not found" fails).
Result<bool> FileExists(const std::string& path);
// Replaces the file's content as a whole: the data goes to a new file beside
// it that is private to the user from its creation (0600), which then takes
// the path's place. Readers see the old or the new content, never a part.
Status WritePrivateFile(const std::string& path, std::string_view data);
// Removes the file; a missing file is no error.
Status RemoveFile(const std::string& path);

// ---- TCP -----------------------------------------------------------------

// One TCP connection. Read and Write may run on two threads at once;
// Shutdown may be called from a third to stop both.
class TcpConnection {
 public:
  // Connects to "host:port" text (as hostport::Join writes it), trying each
  // address of the host until one answers within the time left. Errors read
  // "dial tcp <address>: <cause>".
  static Result<TcpConnection> Dial(std::string_view address, std::chrono::milliseconds timeout);

  TcpConnection(TcpConnection&& other) noexcept;
  TcpConnection& operator=(TcpConnection&& other) noexcept;
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;
  ~TcpConnection();

  // What has arrived, at most out.size() bytes; 0 at the end of the stream.
  Result<std::size_t> Read(std::span<char> out);
  Status Write(std::span<const char> data);
  // Ends the sending direction only; the peer sees the end of the data while
  // its answer still flows back.
  Status CloseWrite();
  // Ends both directions: blocked reads and writes return.
  void Shutdown();

 private:
  explicit TcpConnection(long handle) : handle_(handle) {}
  long handle_ = -1;
};

}  // namespace kovra::cmd::platform
