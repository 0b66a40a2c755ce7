// A client of the window-message agent protocol for tests: it makes its
// shared memory the way PuTTY does, with an explicit owner (wine gives a
// mapping none by default), writes a framed request, sends WM_COPYDATA to the
// agent window and reads the answer back.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "errors/error.h"
#include "kovra-agent-windows/w32/owned.h"
#include "kovra-agent-windows/w32/security.h"
#include "kovra-agent-windows/w32/win32.h"

namespace kovra::agentwin::testing {

// Who owns the client's mapping.
enum class MappingOwner { kUser, kWorld, kNone };

struct PageantExchange {
  LRESULT result = 0;
  std::vector<uint8_t> memory;  // the whole mapping after the answer
};

class PageantClient {
 public:
  // A mapping of `size` bytes owned as asked.
  static Result<PageantClient> New(MappingOwner owner, size_t size = 8192);

  const std::string& Name() const { return name_; }
  // Writes `raw` at the start of the mapping (the rest stays as it is).
  void Write(std::span<const uint8_t> raw);
  // The mapping's bytes now.
  std::vector<uint8_t> Read() const;
  size_t Size() const { return size_; }

  // Sends a copy-data record to `window`; by default the agent's identifier
  // and the mapping's name with its NUL.
  LRESULT Send(HWND window, std::optional<uint32_t> id = std::nullopt,
               std::optional<std::vector<uint8_t>> data = std::nullopt) const;

  // Write(frame of body), Send, Read.
  PageantExchange Request(HWND window, std::span<const uint8_t> body);

 private:
  std::string name_;
  size_t size_ = 0;
  w32::Handle mapping_;
  w32::MappedView view_;
};

// A frame: uint32 big-endian length, then the body.
std::vector<uint8_t> Frame(std::span<const uint8_t> body);

// True when running under wine.
bool UnderWine();

}  // namespace kovra::agentwin::testing
