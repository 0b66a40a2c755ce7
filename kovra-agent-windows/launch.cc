/*
 * Turns a word list into one Windows command line, runs it without a console window and blocks
 * until it ends, reporting a non-zero exit code as a failure.
 */
#include "kovra-agent-windows/launch.h"

#include "kovra-agent-windows/connect_command.h"
#include "kovra-agent-windows/w32/owned.h"
#include "kovra-agent-windows/w32/system_error.h"
#include "kovra-agent-windows/w32/text.h"

namespace kovra::agentwin {

Status RunAndWait(const std::vector<std::string>& words) {
  if (words.empty() || words[0].empty()) return Fail("Empty command");
  auto line = w32::ToUtf16(WindowsCommandLine(words));
  if (!line) return Fail(line.error());
  std::wstring home;
  // The first call returns the size with the terminating NUL, the second the length without it, so
  // the second resize trims the NUL: for C:\Users\a, 11 and then 10.
  if (const DWORD n = ::GetEnvironmentVariableW(L"USERPROFILE", nullptr, 0); n > 0) {
    home.resize(n);
    home.resize(::GetEnvironmentVariableW(L"USERPROFILE", home.data(), n));
  }
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info = {};
  // CreateProcessW may write into the command line, so it needs the string's own mutable buffer.
  if (!::CreateProcessW(nullptr, line->data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                        home.empty() ? nullptr : home.c_str(), &startup, &info)) {
    return Fail(w32::LastError());
  }
  w32::Handle process(info.hProcess);
  w32::Handle thread(info.hThread);
  ::WaitForSingleObject(process.get(), INFINITE);
  DWORD code = 0;
  if (::GetExitCodeProcess(process.get(), &code) && code != 0) {
    return Fail("exit status " + std::to_string(code));
  }
  return {};
}

}  // namespace kovra::agentwin
