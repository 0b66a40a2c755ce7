// The probe against the test server's listeners on loopback.
#include "utils/httpsprobe/https_probe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "tests/support/loopback_port.h"
#include "tests/support/pinned_https_client.h"
#include "tests/support/shared_test_server.h"
#include "tests/support/test_server.h"

namespace kovra::httpsprobe {
namespace {

using ::testing::HasSubstr;

class HttpsProbeTest : public testing::SharedTestServerTest {
 protected:
  void SetUp() override {
    SharedTestServerTest::SetUp();
    // The probe trusts the system roots; here the test CA stands for them.
    ::setenv("SSL_CERT_FILE", server_->CaPemPath().c_str(), 1);
    auto probe = NewHttpsProbe(ProbeTimeouts{std::chrono::seconds(5), std::chrono::seconds(10)});
    ASSERT_TRUE(probe) << probe.error().Message();
    probe_ = std::move(*probe);
    EXPECT_EQ(probe_->Status(), HttpsProbeStatus::kUnknown);
  }
  void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }

  std::unique_ptr<HttpsProbe> probe_;
};


TEST_F(HttpsProbeTest, TrustedServerIsOKWithItsCertificate) {
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(probe_->Probe(server_->BaseUrl()));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(probe_->Status(), HttpsProbeStatus::kOK);
  EXPECT_EQ(probe_->EndpointURL(), server_->BaseUrl());
  ASSERT_TRUE(probe_->Certificate());
  EXPECT_EQ(*probe_->Certificate(), testing::CertificateDer(server_->CertPemPath()));
  EXPECT_THAT(out, HasSubstr("rawCerts, 1 verifiedChains\n"));
}

TEST_F(HttpsProbeTest, UntrustedServerIsUnknownCAWithItsLeaf) {
  // A bare host:port with a port that is not *443 is taken as plain HTTP, so
  // the untrusted listener is named by its URL.
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(probe_->Probe(server_->UntrustedUrl()));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(probe_->Status(), HttpsProbeStatus::kUnknownCA);
  ASSERT_TRUE(probe_->Certificate());
  EXPECT_EQ(*probe_->Certificate(), testing::CertificateDer(server_->UntrustedCertPemPath()));
  EXPECT_THAT(out, HasSubstr("rawCerts, 0 verifiedChains\n"));

  // Probing again makes a new handshake and captures the certificate again.
  ASSERT_TRUE(probe_->Probe(server_->UntrustedUrl()));
  EXPECT_EQ(probe_->Status(), HttpsProbeStatus::kUnknownCA);
  ASSERT_TRUE(probe_->Certificate());

  // Probing again starts afresh: a closed port leaves no certificate behind.
  ASSERT_TRUE(probe_->Probe("127.0.0.1:" + std::to_string(testing::UnusedLoopbackPort())));
  EXPECT_EQ(probe_->Status(), HttpsProbeStatus::kError);
  EXPECT_FALSE(probe_->Certificate());
}

TEST_F(HttpsProbeTest, TcpListenerAndClosedPort) {
  const std::string tcp = "127.0.0.1:" + std::to_string(server_->PlainTcpPort());
  ASSERT_TRUE(probe_->Probe(tcp));
  EXPECT_EQ(probe_->Status(), HttpsProbeStatus::kTCP);
  EXPECT_EQ(probe_->EndpointURL(), "http://" + tcp);
  EXPECT_FALSE(probe_->Certificate());

  ASSERT_TRUE(probe_->Probe("https://127.0.0.1:" + std::to_string(testing::UnusedLoopbackPort())));
  EXPECT_EQ(probe_->Status(), HttpsProbeStatus::kError);
}

TEST_F(HttpsProbeTest, BadEndpointIsAnError) {
  ASSERT_TRUE(probe_->Probe(server_->BaseUrl()));
  auto st = probe_->Probe("host:notaport");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("Invalid port number 'notaport'"));
  EXPECT_EQ(probe_->Status(), HttpsProbeStatus::kError);
  EXPECT_EQ(probe_->EndpointURL(), server_->BaseUrl());  // keeps the last one

  // A URL that cannot be requested is an error, not an unreachable server.
  EXPECT_FALSE(probe_->Probe("bad host"));
}

TEST(HttpsProbeStatusTest, Names) {
  EXPECT_EQ(StatusName(HttpsProbeStatus::kUnknown), "Unknown");
  EXPECT_EQ(StatusName(HttpsProbeStatus::kOK), "OK");
  EXPECT_EQ(StatusName(HttpsProbeStatus::kUnknownCA), "Unknown CA");
  EXPECT_EQ(StatusName(HttpsProbeStatus::kHTTP), "HTTP");
  EXPECT_EQ(StatusName(HttpsProbeStatus::kTCP), "TCP");
  EXPECT_EQ(StatusName(HttpsProbeStatus::kError), "Error");
}

}  // namespace
}  // namespace kovra::httpsprobe
