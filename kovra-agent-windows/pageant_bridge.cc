// kovra-pageant-bridge (a test program): relays agent protocol frames
// between its standard input/output and the "Pageant" window, so that a
// Unix-socket relay (socat ... EXEC:"wine kovra-pageant-bridge.exe",pipes)
// makes the window agent usable by OpenSSH's ssh and ssh-add. A request the
// window refuses is answered with SSH_AGENT_FAILURE, as an agent would.
#include <cstdint>
#include <vector>

#include "kovra-agent-windows/pageant_client.h"
#include "kovra-agent-windows/pageant_message.h"

namespace {

bool readExactly(HANDLE in, uint8_t* data, size_t size) {
  while (size > 0) {
    DWORD got = 0;
    if (!::ReadFile(in, data, static_cast<DWORD>(size), &got, nullptr) || got == 0) return false;
    data += got;
    size -= got;
  }
  return true;
}

bool writeAll(HANDLE out, const uint8_t* data, size_t size) {
  while (size > 0) {
    DWORD put = 0;
    if (!::WriteFile(out, data, static_cast<DWORD>(size), &put, nullptr) || put == 0) return false;
    data += put;
    size -= put;
  }
  return true;
}

int relay() {
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  const std::vector<uint8_t> failure = {0, 0, 0, 1, 5};
  for (;;) {
    uint8_t head[4];
    if (!readExactly(in, head, 4)) return 0;
    const uint32_t length = uint32_t{head[0]} << 24 | uint32_t{head[1]} << 16 | uint32_t{head[2]} << 8 | head[3];
    if (length > kovra::agentwin::kMaxPageantMessage) return 1;
    std::vector<uint8_t> body(length);
    if (!readExactly(in, body.data(), body.size())) return 1;
    std::vector<uint8_t> reply = failure;
    HWND window = ::FindWindowW(L"Pageant", L"Pageant");
    auto client = kovra::agentwin::testing::PageantClient::New(kovra::agentwin::testing::MappingOwner::kUser);
    if (window != nullptr && client) {
      auto answer = client->Request(window, body);
      const auto& m = answer.memory;
      if (answer.result == 1 && m.size() >= 4) {
        const size_t n = size_t{m[0]} << 24 | size_t{m[1]} << 16 | size_t{m[2]} << 8 | m[3];
        if (n + 4 <= m.size()) reply.assign(m.begin(), m.begin() + static_cast<std::ptrdiff_t>(n + 4));
      }
    }
    if (!writeAll(out, reply.data(), reply.size())) return 1;
  }
}

}  // namespace

int main() { return relay(); }
