#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

#include "tests/support/host_command.h"

namespace kovra::testing {
namespace {

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

std::string MakeTempDir(std::string_view prefix) {
  // The host's /tmp, so that host commands can use the same paths.
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = "/tmp/" + std::string(prefix) + "-";
    for (int i = 0; i < 6; ++i) path.push_back(kChars[rd() % (sizeof(kChars) - 1)]);
    if (CreateDirectoryA(path.c_str(), nullptr)) return path;
    if (GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  std::abort();
}

int RunHostCommand(const std::string& command, std::string* output) {
  // Wine starts a Unix program through CreateProcess, but it neither passes
  // a pipe to it nor waits for it: the command writes its output and status
  // into files, and the status file appears last, by rename.
  const std::string dir = MakeTempDir("kovra-host");
  const std::string script = dir + "/run.sh", out = dir + "/out", status = dir + "/status";
  {
    std::ofstream s(script, std::ios::binary);
    s << "( " << command << "\n) >" << out << " 2>/dev/null </dev/null\necho $? >" << status << ".tmp\nmv "
      << status << ".tmp " << status << "\n";
  }
  std::wstring cmd = L"/bin/sh " + std::filesystem::path(script).generic_wstring();
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  int result = -1;
  if (CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (std::chrono::steady_clock::now() < deadline) {
      if (std::filesystem::exists(status)) {
        result = std::atoi(readAll(status).c_str());
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (output != nullptr) *output = readAll(out);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return result;
}

bool UnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

const SystemErrorTexts& SystemTexts() {
  // Windows says "the directory name is invalid" and "access is denied",
  // wine "directory name invalid" and "access denied".
  static const SystemErrorTexts texts{"directory name", "denied"};
  return texts;
}

std::string UserId() {
  char name[256] = {};
  DWORD size = sizeof(name);
  return GetUserNameA(name, &size) ? std::string(name) : std::string("user");
}

void SetEnv(const char* name, const char* value) {
  // The C runtime's copy is what std::getenv reads; an empty value removes.
  _putenv_s(name, value == nullptr ? "" : value);
  _tzset();
}

StderrCapture::StderrCapture() : dir_(MakeTempDir("kovra-stderr")) {
  std::fflush(stderr);
  HANDLE file = CreateFileA((dir_ + "/err").c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) std::abort();
  saved_ = reinterpret_cast<intptr_t>(GetStdHandle(STD_ERROR_HANDLE));
  SetStdHandle(STD_ERROR_HANDLE, file);
  active_ = true;
}

StderrCapture::~StderrCapture() {
  (void)Finish();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string StderrCapture::Finish() {
  if (active_) {
    HANDLE file = GetStdHandle(STD_ERROR_HANDLE);
    SetStdHandle(STD_ERROR_HANDLE, reinterpret_cast<HANDLE>(saved_));
    CloseHandle(file);
    active_ = false;
  }
  return readAll(dir_ + "/err");
}

}  // namespace kovra::testing
