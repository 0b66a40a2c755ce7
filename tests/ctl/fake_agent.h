// A stand-in agent socket for the control tool's tests: it answers each
// request of one connection with the next canned reply (raw bytes, framing
// included) and records what it received. It runs on its own thread and
// closes the connection after the last reply.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kovra::ctltest {

using Bytes = std::vector<uint8_t>;

Bytes Frame(uint8_t type, const Bytes& payload = {});
Bytes String(const std::string& text);
Bytes Uint32(uint32_t v);
Bytes Concat(std::initializer_list<Bytes> parts);

class FakeAgent {
 public:
  // Listens at `socket_path` at once.
  FakeAgent(std::string socket_path, std::vector<Bytes> replies);
  ~FakeAgent();
  FakeAgent(const FakeAgent&) = delete;
  FakeAgent& operator=(const FakeAgent&) = delete;

  const std::string& path() const { return path_; }
  // The message types received so far, in order.
  std::vector<uint8_t> RequestTypes() const;
  // The payloads received so far, in order.
  std::vector<Bytes> Requests() const;

 private:
  void serve();

  std::string path_;
  std::vector<Bytes> replies_;
  int listen_fd_ = -1;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<Bytes> requests_;
  std::thread thread_;
};

}  // namespace kovra::ctltest
