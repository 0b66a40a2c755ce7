// Functions of a system library that is loaded on first use, and only from
// the system directory (never from the program's folder or the current
// directory, where another DLL of the same name could wait).
//
//   static SystemProc<decltype(&::CryptUIDlgViewContext)> view("cryptui.dll", "CryptUIDlgViewContext");
//   auto fn = view.Get();  // the function, or the load error
#pragma once

#include <mutex>
#include <string>

#include "errors/error.h"
#include "kovra-agent-windows/w32/win32.h"

namespace kovra::w32 {

// The library's handle; it stays loaded until exit.
Result<HMODULE> LoadSystemLibrary(const wchar_t* name);

template <class Fn>
class SystemProc {
 public:
  SystemProc(const wchar_t* library, const char* name) : library_(library), name_(name) {}

  Result<Fn> Get() {
    std::call_once(once_, [this] { result_ = load(); });
    return result_;
  }

 private:
  Result<Fn> load() {
    auto module = LoadSystemLibrary(library_);
    if (!module) return Fail(module.error());
    FARPROC proc = ::GetProcAddress(*module, name_);
    if (proc == nullptr) return Fail(std::string("Missing system function ") + name_);
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(proc));
  }

  const wchar_t* library_;
  const char* name_;
  std::once_flag once_;
  Result<Fn> result_ = Fail("not loaded");
};

}  // namespace kovra::w32
