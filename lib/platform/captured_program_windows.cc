/*
 * Runs a helper program with its output on an overlapped named pipe. Start builds the command
 * line, opens the pipe and two NUL handles, and creates the process with just the program's three
 * handles inherited. ReadOutput waits for the pipe through one event kept in State, so reads on an
 * object must not overlap. Wait closes the pipe, waits for the process and turns its exit code
 * into a Status; the waited flag tells Kill and the destructor whether that has happened.
 */
#include <windows.h>

#include <atomic>
#include <utility>

#include <fmt/format.h>

#include "platform/captured_program.h"
#include "platform/system_error.h"
#include "platform/utf16.h"
#include "platform/windows_command_line.h"

namespace kovra::platform {
namespace {

// An owned kernel handle, closed when it goes out of scope.
class Handle {
 public:
  Handle() = default;
  // CreateFileW and CreateNamedPipeW fail with INVALID_HANDLE_VALUE, CreateEventW with null.
  // Folding both into null leaves valid() and Reset one case to test.
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(Handle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    // Without this test a self-move would close the handle and end up empty.
    if (this != &other) {
      Reset();
      h_ = std::exchange(other.h_, nullptr);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { Reset(); }

  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr; }
  void Reset() {
    if (h_ != nullptr) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

// PROC_THREAD_ATTRIBUTE_LIST storage, released on every path.
class AttributeList {
 public:
  ~AttributeList() {
    if (ready_) DeleteProcThreadAttributeList(list());
  }
  // The list keeps the pointer to `handles`, not a copy, so the array must outlive the list. Start
  // declares the array first, and it is therefore destroyed last.
  Status Init(HANDLE* handles, size_t count) {
    SIZE_T size = 0;
    // This call is expected to fail; it reports the bytes that a list with one attribute needs.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    if (!InitializeProcThreadAttributeList(list(), 1, 0, &size)) return std::unexpected(LastSystemError());
    // Set between the two steps: the destructor must not delete a list that was never initialized,
    // but must delete one whose update failed.
    ready_ = true;
    if (!UpdateProcThreadAttribute(list(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, count * sizeof(HANDLE),
                                   nullptr, nullptr)) {
      return std::unexpected(LastSystemError());
    }
    return {};
  }
  LPPROC_THREAD_ATTRIBUTE_LIST list() { return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data()); }

 private:
  std::vector<unsigned char> storage_;
  bool ready_ = false;
};

// The output pipe: a named pipe whose read end (ours) allows overlapped
// reads, so that a read can wait with a time limit; the write end is
// inheritable and goes to the program. Anonymous pipes cannot wait.
Status makeOutputPipe(Handle& read_end, Handle& write_end) {
  static std::atomic<unsigned> counter{0};
  // Process id, counter and tick count keep names apart between processes, between starts in one
  // process, and when a process id is used again.
  const std::wstring name = Utf8ToUtf16(fmt::format("\\\\.\\pipe\\kovra-output-{}-{}-{}", GetCurrentProcessId(),
                                             counter.fetch_add(1), GetTickCount64()));
  // With FILE_FLAG_FIRST_PIPE_INSTANCE the call fails if the name already exists, instead of
  // joining that pipe. The null security attributes keep the read end from being inherited.
  read_end = Handle(CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED |
                                                       FILE_FLAG_FIRST_PIPE_INSTANCE,
                                     PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                     0, 64 * 1024, 0, nullptr));
  if (!read_end.valid()) return std::unexpected(LastSystemError());
  SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
  // Opened without FILE_FLAG_OVERLAPPED, because a program expects its standard output to take
  // plain blocking writes.
  write_end = Handle(CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING, 0, nullptr));
  if (!write_end.valid()) return std::unexpected(LastSystemError());
  return {};
}

// Opens the NUL device as an inheritable handle: reads from it end at once, and writes to it
// vanish.
Status openNull(Handle& handle, DWORD access) {
  SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
  handle = Handle(CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr));
  if (!handle.valid()) return std::unexpected(LastSystemError());
  return {};
}

}  // namespace

struct CapturedProgram::State {
  Handle process;
  Handle output;
  Handle read_done;  // event of the overlapped read
  bool waited = false;
};

CapturedProgram::CapturedProgram(std::unique_ptr<State> state) : state_(std::move(state)) {}
CapturedProgram::CapturedProgram(CapturedProgram&&) noexcept = default;
CapturedProgram& CapturedProgram::operator=(CapturedProgram&&) noexcept = default;

CapturedProgram::~CapturedProgram() {
  // A moved-from object has a null state_ and nothing to end.
  if (state_ && !state_->waited) {
    Kill();
    (void)Wait();
  }
}

Result<CapturedProgram> CapturedProgram::Start(const std::vector<std::string>& argv) {
  auto line = WindowsCommandLine(argv);
  if (!line) return std::unexpected(line.error());
  // Kept in a non-const string because CreateProcessW may write into the command line it is given.
  std::wstring command = Utf8ToUtf16(*line);

  auto state = std::make_unique<State>();
  // As locals these close in this process when Start returns. A write end left open here would
  // keep ReadOutput from ever seeing the end of the output.
  Handle write_end, null_in, null_err;
  if (Status s = makeOutputPipe(state->output, write_end); !s) return std::unexpected(s.error());
  if (Status s = openNull(null_in, GENERIC_READ); !s) return std::unexpected(s.error());
  if (Status s = openNull(null_err, GENERIC_WRITE); !s) return std::unexpected(s.error());
  // Manual reset, initially unsignaled: it stays set after a read completes until ReadOutput
  // resets it.
  state->read_done = Handle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!state->read_done.valid()) return std::unexpected(LastSystemError());

  // Only these three handles reach the program, never another inheritable
  // handle that a concurrent start has open (it would hold that program's
  // output open).
  HANDLE inherited[] = {null_in.get(), write_end.get(), null_err.get()};
  AttributeList attributes;
  if (Status s = attributes.Init(inherited, std::size(inherited)); !s) return std::unexpected(s.error());

  STARTUPINFOEXW startup{};
  // The size is that of the extended structure; together with EXTENDED_STARTUPINFO_PRESENT it
  // makes the system look at the attribute list.
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = null_in.get();
  startup.StartupInfo.hStdOutput = write_end.get();
  startup.StartupInfo.hStdError = null_err.get();
  startup.lpAttributeList = attributes.list();
  PROCESS_INFORMATION info{};
  // The null application name lets the system take the program from the command line and search
  // for it. Inheritance must be TRUE even though the list narrows it.
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE,
                      CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr,
                      &startup.StartupInfo, &info)) {
    return std::unexpected(LastSystemError());
  }
  // Closing the handle does not end the thread; it is simply not needed here.
  CloseHandle(info.hThread);
  state->process = Handle(info.hProcess);
  // The program holds the only write end now: its end is the output's end.
  return CapturedProgram(std::move(state));
}

Result<std::optional<size_t>> CapturedProgram::ReadOutput(std::span<uint8_t> out,
                                                          std::chrono::milliseconds timeout) {
  // Wait has closed the pipe, so a later read reports the end of the output.
  if (!state_->output.valid()) return size_t{0};
  OVERLAPPED overlapped{};
  overlapped.hEvent = state_->read_done.get();
  ResetEvent(overlapped.hEvent);
  // The cap of 1 GiB makes the size fit a DWORD; a larger span is just filled in part.
  const DWORD want = static_cast<DWORD>(std::min<size_t>(out.size(), 1u << 30));
  DWORD n = 0;
  // The count pointer is null because an overlapped read gets its count from GetOverlappedResult,
  // also when it completes at once and skips this block.
  if (!ReadFile(state_->output.get(), out.data(), want, nullptr, &overlapped)) {
    const DWORD err = GetLastError();
    // The write end is closed and the pipe is drained: that is the normal end, not an error.
    if (err == ERROR_BROKEN_PIPE) return size_t{0};
    if (err != ERROR_IO_PENDING) return std::unexpected(Error::Wrap("read", SystemError(err)));
    // INFINITE would mean no limit, so a very long timeout is capped one below it.
    const DWORD wait = WaitForSingleObject(overlapped.hEvent, static_cast<DWORD>(std::min<int64_t>(
                                                                 timeout.count(), INFINITE - 1)));
    if (wait != WAIT_OBJECT_0) {
      // Take the read back before `overlapped` and `out` go away.
      CancelIoEx(state_->output.get(), &overlapped);
      // TRUE waits until the cancelled read has settled, as the system may write to both until
      // then. If data came in just before the cancel, it is returned and not lost.
      if (GetOverlappedResult(state_->output.get(), &overlapped, &n, TRUE)) return size_t{n};
      if (wait == WAIT_TIMEOUT) return std::nullopt;
      return std::unexpected(Error::Wrap("wait", LastSystemError()));
    }
  }
  // The read is complete by now, so there is no need to wait for it.
  if (!GetOverlappedResult(state_->output.get(), &overlapped, &n, FALSE)) {
    const DWORD err = GetLastError();
    if (err == ERROR_BROKEN_PIPE) return size_t{0};
    return std::unexpected(Error::Wrap("read", SystemError(err)));
  }
  return size_t{n};
}

void CapturedProgram::Kill() {
  // The exit code 1 given here makes Wait report "exit status 1" instead of success.
  if (!state_->waited) TerminateProcess(state_->process.get(), 1);
}

Status CapturedProgram::Wait() {
  if (state_->waited) return Fail("program already collected");
  // Closing the read end first frees a program blocked on a full pipe: its write fails instead of
  // stalling the endless wait below.
  state_->output.Reset();
  state_->waited = true;
  if (WaitForSingleObject(state_->process.get(), INFINITE) != WAIT_OBJECT_0) {
    return std::unexpected(Error::Wrap("wait", LastSystemError()));
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(state_->process.get(), &code)) return std::unexpected(LastSystemError());
  state_->process.Reset();
  if (code == 0) return {};
  return Fail(fmt::format("exit status {}", code));
}

}  // namespace kovra::platform
