/*
 * Plays the client side of the exchange. New creates a named mapping with the requested owner and
 * maps it; Request then frames a body into that memory, sends the mapping's name to the window and
 * copies the whole mapping back. The window procedure answers into the same memory, so a reply
 * overwrites the request.
 */
#include "kovra-agent-windows/pageant_client.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include <fmt/format.h>

#include "kovra-agent-windows/pageant_message.h"
#include "kovra-agent-windows/process_security.h"
#include "kovra-agent-windows/w32/text.h"

namespace kovra::agentwin::testing {

// A body of 258 bytes gives the prefix 00 00 01 02 and a frame of 262 bytes; the prefix doesn't
// count itself.
std::vector<uint8_t> Frame(std::span<const uint8_t> body) {
  const auto n = static_cast<uint32_t>(body.size());
  std::vector<uint8_t> frame(4 + body.size());
  frame[0] = static_cast<uint8_t>(n >> 24);
  frame[1] = static_cast<uint8_t>(n >> 16);
  frame[2] = static_cast<uint8_t>(n >> 8);
  frame[3] = static_cast<uint8_t>(n);
  std::copy(body.begin(), body.end(), frame.begin() + 4);
  return frame;
}

// Wine's ntdll exports wine_get_version, which the Windows one lacks.
bool UnderWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

Result<PageantClient> PageantClient::New(MappingOwner owner, size_t size) {
  static std::atomic<int> counter{0};
  PageantClient client;
  client.size_ = size;
  // Process id and counter keep names distinct between processes and between clients in one
  // process: id 0x1a2c and count 3 give PageantRequest00001a2c0003.
  client.name_ = fmt::format("PageantRequest{:08x}{:04x}", ::GetCurrentProcessId(), counter++);

  SECURITY_DESCRIPTOR descriptor;
  if (!::InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION)) return Fail("descriptor");
  // The descriptor stores only a pointer to the SID, so owner_sid has to live until
  // CreateFileMappingW has used it. For kNone it stays empty and no owner is set.
  w32::Sid owner_sid;
  if (owner == MappingOwner::kUser) {
    auto user = GetUserSid();
    if (!user) return Fail(user.error());
    owner_sid = std::move(*user);
  } else if (owner == MappingOwner::kWorld) {
    auto world = w32::AllocateAndInitializeSid({0, 0, 0, 0, 0, 1}, 1, {0, 0, 0, 0, 0, 0, 0, 0});
    if (!world) return Fail(world.error());
    owner_sid = std::move(*world);
  }
  if (!owner_sid.empty() && !::SetSecurityDescriptorOwner(&descriptor, owner_sid.get(), FALSE)) {
    return Fail("owner");
  }
  // A NULL DACL: the test's own process opens it again by name.
  if (!::SetSecurityDescriptorDacl(&descriptor, TRUE, nullptr, FALSE)) return Fail("dacl");
  SECURITY_ATTRIBUTES attributes = {sizeof(attributes), &descriptor, FALSE};

  auto wide = w32::ToUtf16(client.name_);
  client.mapping_.reset(::CreateFileMappingW(INVALID_HANDLE_VALUE, &attributes, PAGE_READWRITE, 0,
                                             static_cast<DWORD>(size), wide->c_str()));
  if (!client.mapping_) return Fail(fmt::format("CreateFileMapping failed: {}", ::GetLastError()));
  client.view_.reset(::MapViewOfFile(client.mapping_.get(), FILE_MAP_WRITE, 0, 0, size));
  if (!client.view_) return Fail("MapViewOfFile failed");
  // A new mapping is all zeros; with this fill, bytes that neither request nor reply wrote read
  // back as 0xA5.
  std::memset(client.view_.get(), 0xA5, size);
  return client;
}

void PageantClient::Write(std::span<const uint8_t> raw) {
  // Input longer than the mapping is cut off, while a length prefix inside it keeps its full
  // value.
  std::memcpy(view_.get(), raw.data(), std::min(raw.size(), size_));
}

std::vector<uint8_t> PageantClient::Read() const {
  const auto* p = static_cast<const uint8_t*>(view_.get());
  return std::vector<uint8_t>(p, p + size_);
}

LRESULT PageantClient::Send(HWND window, std::optional<uint32_t> id,
                            std::optional<std::vector<uint8_t>> data) const {
  std::vector<uint8_t> bytes = data ? *data : std::vector<uint8_t>(name_.begin(), name_.end());
  if (!data) bytes.push_back(0);
  COPYDATASTRUCT record = {};
  record.dwData = id.value_or(kAgentCopyDataId);
  record.cbData = static_cast<DWORD>(bytes.size());
  record.lpData = bytes.empty() ? nullptr : bytes.data();
  // SendMessageW returns only after the window has handled the record, so the local buffer behind
  // lpData lives long enough.
  return ::SendMessageW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&record));
}

PageantExchange PageantClient::Request(HWND window, std::span<const uint8_t> body) {
  Write(Frame(body));
  PageantExchange exchange;
  exchange.result = Send(window);
  exchange.memory = Read();
  return exchange;
}

}  // namespace kovra::agentwin::testing
