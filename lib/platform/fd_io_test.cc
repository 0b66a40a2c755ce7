#include "platform/fd_io.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/errno_error.h"
#include "platform/fd.h"

namespace kovra::platform {
namespace {

TEST(FdIo, WholeWritesAcrossAFullSocketBufferAndEndOfStream) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  Fd a(sv[0]), b(sv[1]);
  // Far more than a socket buffer holds: WriteAll must loop over short writes.
  std::vector<uint8_t> data(4 << 20);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  std::thread writer([&] {
    EXPECT_TRUE(WriteAll(a.get(), data));
    a.Reset();
  });
  std::vector<uint8_t> got;
  std::vector<uint8_t> buf(65536);
  for (;;) {
    auto n = ReadSome(b.get(), buf);
    ASSERT_TRUE(n) << n.error().Message();
    if (*n == 0) break;
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(*n));
  }
  writer.join();
  EXPECT_EQ(got, data);
}

TEST(FdIo, ErrorsCarryTheErrnoText) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  Fd a(sv[0]);
  ::close(sv[1]);
  const uint8_t byte = 1;
  // The peer is gone: EPIPE, and no SIGPIPE kills the test.
  auto st = WriteAll(a.get(), std::span<const uint8_t>(&byte, 1));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "write: " + ErrnoError(EPIPE).Message());
  EXPECT_EQ(ErrnoError(EPIPE).Message(), "broken pipe");

  // A pipe (not a socket) is written with write(2).
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  Fd r(p[0]), w(p[1]);
  ASSERT_TRUE(WriteAll(w.get(), std::span<const uint8_t>(&byte, 1)));
  uint8_t in = 0;
  auto n = ReadSome(r.get(), std::span<uint8_t>(&in, 1));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(in, 1);

  auto bad = ReadSome(-1, std::span<uint8_t>(&in, 1));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "read: bad file descriptor");
}

}  // namespace
}  // namespace kovra::platform
