// The agent protocol through the daemon's real socket: exact reply bytes,
// framing limits, refusals, the reload request, and robustness against
// random and cut frames.
#include <signal.h>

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
  {  // a cut header: "Truncated header: ..." once the client stops writing
    AgentClient client(socket());
    client.SendRaw({0, 0});
    // (the daemon waits for more; closing our side is the only end)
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
