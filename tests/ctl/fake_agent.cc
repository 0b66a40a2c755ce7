/*
 * Composes agent messages and plays a fixed script of replies over a Unix socket. The constructor
 * binds and listens before starting the thread, so a client can connect as soon as it returns. The
 * thread serves one connection and stores each request under the mutex that the accessors also
 * take. The destructor sets a stop flag, which the polling loops check, and then joins.
 */
#include "tests/ctl/fake_agent.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "secsh/agent/messages.h"

namespace kovra::ctltest {
namespace {

// Reads exactly n bytes within a few seconds; false on end, error or time-out.
bool readExactly(int fd, uint8_t* out, size_t n, const std::atomic<bool>& stop) {
  size_t got = 0;
  int idle_ms = 0;
  while (got < n && !stop) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) {
      // Waiting time adds up over the whole call and is not reset when data arrives, so about 10
      // seconds of idling ends it. The 50 ms slices let a stop request be noticed quickly.
      if ((idle_ms += 50) > 10000) return false;
      continue;
    }
    const ssize_t r = read(fd, out + got, n - got);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return got == n;
}

}  // namespace

Bytes Uint32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

Bytes String(const std::string& text) {
  // The length goes first as four big-endian bytes: "abc" becomes 00 00 00 03 61 62 63.
  Bytes out = Uint32(static_cast<uint32_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Frame(uint8_t type, const Bytes& payload) { return agent::MakeFrame(type, payload); }

FakeAgent::FakeAgent(std::string socket_path, std::vector<Bytes> replies)
    : path_(std::move(socket_path)), replies_(std::move(replies)) {
  listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
  // A socket file left at this path would make bind() fail.
  unlink(path_.c_str());
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      listen(listen_fd_, 4) != 0) {
    close(listen_fd_);
    // Tells the destructor that there is nothing to close; the thread was never started, hence its
    // joinable() check.
    listen_fd_ = -1;
    return;
  }
  thread_ = std::thread([this] { serve(); });
}

FakeAgent::~FakeAgent() {
  stop_ = true;
  // Join before closing, because serve() may still be polling the listening descriptor.
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) close(listen_fd_);
  unlink(path_.c_str());
}

void FakeAgent::serve() {
  int conn = -1;
  while (!stop_ && conn < 0) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (poll(&p, 1, 50) > 0) conn = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  }
  if (conn < 0) return;
  for (const Bytes& reply : replies_) {
    uint8_t header[4];
    if (!readExactly(conn, header, 4, stop_)) break;
    const uint32_t len = (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) |
                         (uint32_t{header[2]} << 8) | header[3];
    // Checked before the buffer is allocated: a body needs at least its type byte and may be at
    // most 1 MiB.
    if (len == 0 || len > 1 << 20) break;
    Bytes body(len);
    if (!readExactly(conn, body.data(), len, stop_)) break;
    {
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(std::move(body));
    }
    // An empty reply records the request but sends nothing. MSG_NOSIGNAL turns a vanished client
    // into an error instead of a SIGPIPE that would end the test process.
    if (!reply.empty() && send(conn, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) break;
  }
  close(conn);
}

std::vector<uint8_t> FakeAgent::RequestTypes() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<uint8_t> types;
  for (const Bytes& r : requests_) types.push_back(r.empty() ? 0 : r[0]);
  return types;
}

std::vector<Bytes> FakeAgent::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

}  // namespace kovra::ctltest
