// The agent protocol through the daemon's real socket: exact reply bytes,
// framing limits, refusals, the reload request, and robustness against
// random and cut frames.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "tests/agent/daemon_harness.h"

namespace kovra::agenttest {
namespace {

class AgentProtocol : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    DaemonOptions o;
    o.args = {"-config", dir_->File("missing.json"), "-aws-credentials-file", dir_->File("aws")};
    o.set_env["TMPDIR"] = dir_->path();
    daemon_ = new Daemon(Daemon::StartServing(o));
    daemon_->WaitForStdoutLines(5);
  }
  static void TearDownTestSuite() {
    // Nothing but the login notices on standard error (a sanitizer build
    // would report its findings there).
    const std::string err = daemon_->Stderr();
    EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
    EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
    delete daemon_;
    delete dir_;
  }
  void TearDown() override {
    // Whatever a case did, the daemon still serves.
    AgentClient probe(daemon_->AgentSocket());
    EXPECT_EQ(Hex(probe.Call(11)), "000000050c00000000");
  }
  static std::string socket() { return daemon_->AgentSocket(); }

  static TempDir* dir_;
  static Daemon* daemon_;
};
TempDir* AgentProtocol::dir_ = nullptr;
Daemon* AgentProtocol::daemon_ = nullptr;

Bytes failureWith(const std::string& text) {
  return Frame(5, Str(text));
}

TEST_F(AgentProtocol, ExactReplies) {
  AgentClient c(socket());
  // Logged out: an identities answer with no entries at all.
  EXPECT_EQ(Hex(c.Call(11)), "000000050c00000000");
  // Logout and listings while logged out (the request authorizer is there).
  EXPECT_EQ(c.Call(127), Frame(6, U32(0)));
  EXPECT_EQ(c.Call(136, Cat({U32(0), U32(0xffffffff)})), failureWith("Not logged in"));
  EXPECT_EQ(c.Call(139, Cat({U32(0), U32(10)})), failureWith("Not logged in"));
  EXPECT_EQ(c.Call(145, Cat({U32(0), U32(10)})), failureWith("Not logged in"));
  EXPECT_EQ(c.Call(138, Str("admin")), failureWith("Not logged in"));
  // Clearing a selection needs no login and answers an empty success.
  EXPECT_EQ(Hex(c.Call(138, Str(""))), "000000050600000000");
  EXPECT_EQ(Hex(c.Call(141, Str(""))), "000000050600000000");
  // Unknown and unsupported types keep the connection open.
  for (uint8_t type : {1, 17, 18, 19, 22, 25, 27, 99, 200}) {
    EXPECT_EQ(c.Call(type), failureWith("Unknown message type " + std::to_string(type))) << int{type};
  }
  // A sign request for a key this connection does not know: the bare failure.
  const Bytes key_blob = Cat({Str("ssh-ed25519"), Str(Bytes(32, 7))});
  EXPECT_EQ(Hex(c.Call(13, Cat({Str(key_blob), Str("data"), U32(2)}))), "0000000105");
}

TEST_F(AgentProtocol, StatusOfAFreshAgent) {
  AgentClient c(socket());
  ReplyReader r(c.Call(142));
  ASSERT_EQ(r.type, 143);
  EXPECT_EQ(r.String(), "");  // server URL: none configured
  const std::string server_version = r.String();
  EXPECT_TRUE(server_version == "(failed to fetch server version)" ||
              server_version == "(failed to verify server certificate)")
      << server_version;
  EXPECT_EQ(r.String(), "31.0");
  EXPECT_TRUE(r.String().starts_with("logged out"));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(r.String(), "");
  EXPECT_EQ(r.String(), dir_->File("missing.json"));
  EXPECT_TRUE(r.AtEnd());
}

TEST_F(AgentProtocol, FrameSizeLimit) {
  {  // exactly 10240 bytes after the length field: served (unknown type 99)
    AgentClient c(socket());
    Bytes payload(10239, 0x41);
    EXPECT_EQ(c.Call(99, payload), failureWith("Unknown message type 99"));
    EXPECT_EQ(Hex(c.Call(11)), "000000050c00000000");  // still open
  }
  {  // 10241: refused before the body, then closed
    AgentClient c(socket());
    c.SendRaw(U32(10241));
    EXPECT_EQ(c.ReadFrame(), failureWith("Message too long"));
    EXPECT_TRUE(c.Closed());
  }
}

TEST_F(AgentProtocol, UndecodableRequestsEndTheConnection) {
  struct Case {
    Bytes frame;
    std::string text;
  } cases[] = {
      {Frame(126, Str("user")), "EOF"},                            // password missing
      {Frame(126, Cat({Str("user"), U32(9), Bytes{'a'}})), "truncated data"},
      {Frame(136, Bytes{0, 0}), "unexpected EOF"},                 // offset cut short
      {Frame(13, Bytes{}), "EOF"},                                 // no key blob
      {Frame(192, Bytes{}), "EOF"},                                // reload without a path
      {U32(0), "EOF"},                                             // empty request
      {Bytes{0xff, 0xff, 0xff, 0xfe}, "EOF"},                      // negative length
  };
  for (const auto& c : cases) {
    AgentClient client(socket());
    client.SendRaw(c.frame);
    EXPECT_EQ(client.ReadFrame(), failureWith(c.text)) << Hex(c.frame);
    EXPECT_TRUE(client.Closed()) << Hex(c.frame);
  }
  // Cut short, then the client's side ends: the header, and the body alike.
  for (const auto& [cut, text] : {std::pair{Bytes{0, 0}, "Truncated header: unexpected EOF"},
                                  std::pair{Bytes{0, 0, 0, 9, 11, 1, 2}, "unexpected EOF"}}) {
    AgentClient client(socket());
    client.SendRaw(cut);
    client.ShutdownWrite();
    EXPECT_EQ(client.ReadFrame(), failureWith(text)) << Hex(cut);
    EXPECT_TRUE(client.Closed()) << Hex(cut);
  }
}

TEST_F(AgentProtocol, SelectAwsRoleUndecodableStaysOpen) {
  AgentClient c(socket());
  EXPECT_EQ(c.Call(144, Bytes{0, 0}), failureWith("Operation failed"));
  EXPECT_EQ(Hex(c.Call(11)), "000000050c00000000");
}

TEST_F(AgentProtocol, ReloadWithMissingFileAndNewServer) {
  AgentClient c(socket());
  // A file that does not exist: success, empty server URL.
  EXPECT_EQ(Hex(c.Call(192, Str(dir_->File("nothing-here.json")))), "000000050600000000");
  {
    ReplyReader r(c.Call(142));
    EXPECT_EQ(r.String(), "");
  }
  // A new trusted server: the status on the same connection shows it.
  const std::string config = dir_->File("reload.json");
  WriteFile(config, R"({"trusted_servers": [{"url": "https://127.0.0.1:9"}, {"url": "https://other"}]})");
  EXPECT_EQ(Hex(c.Call(192, Str(config))), "000000050600000000");
  ReplyReader r(c.Call(142));
  EXPECT_EQ(r.String(), "https://127.0.0.1:9");
  r.String();
  EXPECT_EQ(r.String(), "31.0");
  EXPECT_TRUE(r.String().starts_with("logged out"));
  for (int i = 0; i < 4; ++i) r.String();
  EXPECT_EQ(r.String(), config);
  // Broken JSON: refused, the previous agent stays.
  WriteFile(dir_->File("broken.json"), "{");
  EXPECT_EQ(c.Call(192, Str(dir_->File("broken.json"))), failureWith("Failed to read configuration file"));
  ReplyReader again(c.Call(142));
  EXPECT_EQ(again.String(), "https://127.0.0.1:9");
  // A connection that sat idle through the reload sees the new agent too.
  AgentClient idle(socket());
  EXPECT_EQ(Hex(idle.Call(11)), "000000050c00000000");
  const std::string other = dir_->File("other.json");
  WriteFile(other, R"({"trusted_servers": [{"url": "https://127.0.0.1:10"}]})");
  EXPECT_EQ(Hex(c.Call(192, Str(other))), "000000050600000000");
  ReplyReader seen(idle.Call(142));
  EXPECT_EQ(seen.String(), "https://127.0.0.1:10");
  // Back to no server for the other cases.
  EXPECT_EQ(Hex(c.Call(192, Str(dir_->File("missing.json")))), "000000050600000000");
}

// OpenSSH's session binding, with an Ed25519 host key and a signature from
// RFC 8032 (test 2: the one-byte message 0x72 as the session identifier).
TEST_F(AgentProtocol, SessionBindingChecksAndForwardedRefusals) {
  const Bytes host_key = Cat({Str("ssh-ed25519"), Str(Bytes{
      0x3d, 0x40, 0x17, 0xc3, 0xe8, 0x43, 0x89, 0x5a, 0x92, 0xb7, 0x0a, 0xa7, 0x4d, 0x1b, 0x7e, 0xbc,
      0x9c, 0x98, 0x2c, 0xcf, 0x2e, 0xc4, 0x96, 0x8c, 0xc0, 0xcd, 0x55, 0xf1, 0x2a, 0xf4, 0x66, 0x0c})});
  const Bytes signature = Cat({Str("ssh-ed25519"), Str(Bytes{
      0x92, 0xa0, 0x09, 0xa9, 0xf0, 0xd4, 0xca, 0xb8, 0x72, 0x0e, 0x82, 0x0b, 0x5f, 0x64, 0x25, 0x40,
      0xa2, 0xb2, 0x7b, 0x54, 0x16, 0x50, 0x3f, 0x8f, 0xb3, 0x76, 0x22, 0x23, 0xeb, 0xdb, 0x69, 0xda,
      0x08, 0x5a, 0xc1, 0xe4, 0x3e, 0x15, 0x99, 0x6e, 0x45, 0x8f, 0x36, 0x13, 0xd0, 0xf1, 0x1d, 0x8c,
      0x38, 0x7b, 0x2e, 0xae, 0xb4, 0x30, 0x2a, 0xee, 0xb0, 0x0d, 0x29, 0x16, 0x12, 0xbb, 0x0c, 0x00})});
  const auto bind = [&](const Bytes& session_id, uint8_t forwarding) {
    return Cat({Str("session-bind@openssh.com"), Str(host_key), Str(session_id), Str(signature),
                Bytes{forwarding}});
  };
  const Bytes refused = failureWith("Not allowed on a forwarded connection");
  {  // A signature over another session identifier: refused, nothing bound.
    AgentClient c(socket());
    const Bytes reply = c.Call(27, bind(Bytes{0x73}, 1));
    EXPECT_EQ(reply, failureWith("Invalid session binding: Ed25519 signature verification failed"));
    EXPECT_EQ(ReplyReader(c.Call(142)).type, 143);
  }
  {  // Bound for authentication: extension requests stay open.
    AgentClient c(socket());
    EXPECT_EQ(c.Call(27, bind(Bytes{0x72}, 0)), Frame(6, U32(0)));
    EXPECT_EQ(ReplyReader(c.Call(142)).type, 143);
    // Nothing may be bound after an authentication binding.
    EXPECT_EQ(c.Call(27, bind(Bytes{0x72}, 1)), Frame(6, U32(0)));  // the same session again
    EXPECT_EQ(ReplyReader(c.Call(142)).type, 143);
  }
  {  // Bound as forwarded: listing and signing only.
    AgentClient c(socket());
    EXPECT_EQ(c.Call(27, bind(Bytes{0x72}, 1)), Frame(6, U32(0)));
    for (uint8_t type : {124, 126, 127, 135, 136, 138, 139, 141, 142, 144, 145, 192}) {
      EXPECT_EQ(c.Call(type, Str("x")), refused) << int(type);
    }
    EXPECT_EQ(Hex(c.Call(11)), "000000050c00000000");
    EXPECT_EQ(c.Call(13, Cat({Str(host_key), Str("data"), U32(0)})), Frame(5, {}));  // no such key: bare failure
  }
  {  // Other extensions are unknown; a cut binding ends the connection.
    AgentClient c(socket());
    EXPECT_EQ(c.Call(27, Str("query")), failureWith("Unknown message type 27"));
    c.SendRaw(Frame(27, Cat({Str("session-bind@openssh.com"), Str(host_key)})));
    EXPECT_EQ(c.ReadFrame(), failureWith("EOF"));
    EXPECT_TRUE(c.Closed());
  }
}

TEST_F(AgentProtocol, ReloadReadsOnlyAPrivateRegularFile) {
  AgentClient c(socket());
  const std::string fifo = dir_->File("fifo.json");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string open_file = dir_->File("group-writable.json");
  WriteFile(open_file, "{}");
  ::chmod(open_file.c_str(), 0664);
  const std::string big = dir_->File("big.json");
  WriteFile(big, "{\"id\": \"" + std::string(1 << 20, 'a') + "\"}");
  ::chmod(big.c_str(), 0600);
  const std::string link = dir_->File("link.json");
  WriteFile(dir_->File("real.json"), "{}");
  ::chmod(dir_->File("real.json").c_str(), 0600);
  ASSERT_EQ(::symlink(dir_->File("real.json").c_str(), link.c_str()), 0);
  for (const std::string& path : {std::string("/dev/zero"), fifo, open_file, big, link, dir_->path()}) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(c.Call(192, Str(path)), failureWith("Failed to read configuration file")) << path;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << path;
  }
  // The connection stays open, and a private file still loads.
  EXPECT_EQ(Hex(c.Call(192, Str(dir_->File("real.json")))), "000000050600000000");
  EXPECT_EQ(Hex(c.Call(192, Str(dir_->File("missing.json")))), "000000050600000000");
}

TEST_F(AgentProtocol, RandomAndCutFramesDoNotDisturbOthers) {
  AgentClient steady(socket());
  std::mt19937 rng(12345);
  for (int i = 0; i < 200; ++i) {
    AgentClient c(socket());
    Bytes frame;
    const int kind = i % 3;
    const size_t body = rng() % 64;
    if (kind == 0) {  // a well-framed body of random bytes
      Bytes payload(body);
      for (auto& b : payload) b = static_cast<uint8_t>(rng());
      frame = Cat({U32(static_cast<uint32_t>(payload.size())), payload});
    } else if (kind == 1) {  // a frame that announces more than it sends
      frame = Cat({U32(static_cast<uint32_t>(body + 100)), Bytes(body, 0x0d)});
    } else {  // pure noise
      frame.resize(body + 1);
      for (auto& b : frame) b = static_cast<uint8_t>(rng());
    }
    c.SendRaw(frame);
    if (i % 10 == 0) {
      EXPECT_EQ(Hex(steady.Call(11)), "000000050c00000000") << i;
    }
  }
  EXPECT_EQ(Hex(steady.Call(11)), "000000050c00000000");
}

TEST_F(AgentProtocol, PipelinedRequestsAnsweredInOrder) {
  AgentClient c(socket());
  Bytes all;
  for (int i = 0; i < 20; ++i) {
    const uint8_t type = static_cast<uint8_t>(i % 2 ? 11 : 100 + i);
    const Bytes f = Frame(type, {});
    all.insert(all.end(), f.begin(), f.end());
  }
  c.SendRaw(all);
  for (int i = 0; i < 20; ++i) {
    const Bytes reply = c.ReadFrame();
    if (i % 2) {
      EXPECT_EQ(Hex(reply), "000000050c00000000") << i;
    } else {
      EXPECT_EQ(reply, failureWith("Unknown message type " + std::to_string(100 + i))) << i;
    }
  }
}

}  // namespace
}  // namespace kovra::agenttest
