// The HTTPS client against the test server over TLS on loopback.
#include "secsh/agent/http/https_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "crypto/x509.h"
#include "encoding/base64.h"
#include "secsh/agent/http/cookie_jar.h"
#include "secsh/agent/http/http_client.h"
#include "tests/support/pinned_https_client.h"
#include "tests/support/shared_test_server.h"
#include "tests/support/system_roots.h"
#include "tests/support/test_server.h"

namespace kovra::agent::http {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

constexpr const char* kStatusPath = "/auth/api/v1/status";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<uint8_t> pemToDer(const std::string& path) { return testing::CertificateDer(path); }

class HttpsClientTest : public testing::SharedTestServerTest {
 protected:

  // A client for the test server that trusts its CA.
  std::shared_ptr<AgentHttpsClient> trustingClient(const std::string& base) {
    return testing::PinnedHttpsClient(*server_, base);
  }

  static HttpRequest get(const std::string& url) { return HttpRequest{.method = "GET", .url = url}; }

  int handshakes() {
    auto state = server_->State();
    EXPECT_TRUE(state);
    return state ? (*state)["tls_handshakes"]["main"].get<int>() : -1;
  }

  nlohmann::json lastCall() {
    auto calls = server_->Calls();
    EXPECT_TRUE(calls && !calls->empty());
    return calls && !calls->empty() ? calls->back() : nlohmann::json();
  }

};


TEST_F(HttpsClientTest, UnknownRootIsRefusedUntilAdded) {
  auto client = NewAgentHttpsClient(server_->BaseUrl() + "//", "ua");
  ASSERT_TRUE(client);
  EXPECT_EQ((*client)->GetBaseURL(), server_->BaseUrl());
  EXPECT_EQ((*client)->CookieJar().BaseURL(), server_->BaseUrl() + "//");
  EXPECT_EQ((*client)->GetUserAgent(), "ua");
  EXPECT_FALSE((*client)->RootCAs());

  auto refused = (*client)->HttpsClient().Do(get(server_->BaseUrl() + kStatusPath));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(IsUnknownAuthorityError(refused.error())) << refused.error().Message();
  EXPECT_EQ(refused.error().Message(),
            "Get \"" + server_->BaseUrl() + kStatusPath + "\": x509: certificate signed by unknown authority");

  ASSERT_TRUE((*client)->AddRootCA(pemToDer(server_->CaPemPath())));
  ASSERT_TRUE((*client)->RootCAs());
  EXPECT_EQ((*client)->RootCAs()->size(), 1u);
  auto ok = (*client)->HttpsClient().Do(get(server_->BaseUrl() + kStatusPath));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->proto, "HTTP/1.1");
  EXPECT_THAT(ok->body, HasSubstr("\"version\""));
  EXPECT_THAT(ok->headers.Get("content-type"), HasSubstr("application/json"));
}

TEST_F(HttpsClientTest, SystemRootsAreDroppedByTheFirstAddedRoot) {
  auto pinned = NewAgentHttpsClient(server_->BaseUrl(), "ua");
  ASSERT_TRUE(pinned);
  ASSERT_TRUE((*pinned)->AddRootCAFromFile(server_->UntrustedCaPemPath()));
  {
    testing::ScopedSystemRoots roots(server_->CaPemPath());
    auto refused = (*pinned)->HttpsClient().Do(get(server_->BaseUrl() + kStatusPath));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(IsUnknownAuthorityError(refused.error())) << refused.error().Message();
  }
  // ... and the untrusted listener is now the trusted one.
  auto own = (*pinned)->HttpsClientNoRedirect().Do(get(server_->UntrustedUrl() + kStatusPath));
  ASSERT_TRUE(own) << own.error().Message();
  EXPECT_EQ(own->status, 200);

  // Until then the system's roots count.
  testing::ScopedSystemRoots roots(server_->CaPemPath());
  if (!roots.Unavailable().empty()) GTEST_SKIP() << roots.Unavailable();
  auto client = NewAgentHttpsClient(server_->BaseUrl(), "ua");
  ASSERT_TRUE(client);
  auto ok = (*client)->HttpsClient().Do(get(server_->BaseUrl() + kStatusPath));
  ASSERT_TRUE(ok) << ok.error().Message();
}

// A server that fails verification gets no byte of the request, headers
// included: the chain and the name are checked before anything is written.
TEST_F(HttpsClientTest, RefusedServersSeeNoByteOfTheRequest) {
  struct Case {
    const char* kind;
    std::string error;  // the cause, after `Post "<url>": `
  };
  const Case cases[] = {
      {"impostor", ErrUnknownAuthority().Message()},  // a CA of the trusted CA's very name
      {"other_ca", ErrUnknownAuthority().Message()},
      {"expired", "SSL certificate problem: certificate has expired"},
      {"wrong_name", "SSL: no alternative certificate subject name matches target host name '127.0.0.1'"},
  };
  auto sentinel = [](const char* kind) {
    auto state = server_->State();
    EXPECT_TRUE(state);
    return state ? (*state)["sentinels"][kind] : nlohmann::json();
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.kind);
    const std::string base = server_->SentinelUrl(tc.kind);
    ASSERT_FALSE(base.empty());
    auto client = trustingClient(base);
    ASSERT_TRUE(client);
    HttpRequest post{.method = "POST", .url = base + "/auth/api/v1/oauth/token", .body = "refresh_token=r-secret"};
    post.headers.Set("Authorization", "Bearer t-secret");
    post.headers.Set("Content-Type", "application/x-www-form-urlencoded");
    auto refused = client->HttpsClient().Do(post);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(), "Post \"" + post.url + "\": " + tc.error);
    EXPECT_EQ(IsUnknownAuthorityError(refused.error()), tc.error == ErrUnknownAuthority().Message());
    const nlohmann::json seen = sentinel(tc.kind);
    EXPECT_EQ(seen["bytes"], 0) << seen.dump();
    EXPECT_EQ(seen["first_line"], "") << seen.dump();
  }

  // The listeners do see what a client without verification sends.
  HttpClientOptions options;
  options.tls.verify_peer = false;
  auto lax = HttpClient::New(std::move(options));
  ASSERT_TRUE(lax);
  auto answered = lax->Do(HttpRequest{.method = "POST", .url = server_->SentinelUrl("expired") + "/x", .body = "b"});
  ASSERT_TRUE(answered) << answered.error().Message();
  EXPECT_EQ(answered->body, "ok");
  EXPECT_EQ(sentinel("expired")["first_line"], "POST /x HTTP/1.1");
}

TEST_F(HttpsClientTest, RootSources) {
  auto client = NewAgentHttpsClient(server_->BaseUrl(), "ua");
  ASSERT_TRUE(client);
  AgentHttpsClient& c = **client;
  const std::string dir = server_->TempDir();
  const std::string cert_pem = readFile(server_->CaPemPath());
  const std::string key_pem =
      "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
  auto write = [&](const std::string& name, const std::string& content) {
    std::ofstream(dir + "/" + name, std::ios::binary) << content;
    return dir + "/./" + name;
  };
  auto b64 = [](const std::string& s) { return encoding::EncodeBase64(s, encoding::Base64::kStd); };

  const std::vector<uint8_t> der = pemToDer(server_->CaPemPath());
  EXPECT_TRUE(c.AddRootCAFromFile(write("ca.der", std::string(der.begin(), der.end()))));
  EXPECT_TRUE(c.AddRootCAFromFile(write("ca.pem", "comment line\n" + cert_pem)));
  EXPECT_TRUE(c.AddRootCAFromData(b64(cert_pem)));

  struct Case {
    const char* what;
    Status status;
    std::string message;
  };
  const Case cases[] = {
      {"garbage DER", c.AddRootCA(std::vector<uint8_t>{0x30, 0x03, 0x01}), "x509: malformed certificate"},
      {"key first in file", c.AddRootCAFromFile(write("key.pem", key_pem + cert_pem)), "Invalid pem data"},
      {"no block in file", c.AddRootCAFromFile(write("empty.pem", "nothing\n")), "Invalid pem data"},
      {"missing file", c.AddRootCAFromFile(dir + "/absent.pem"), ""},
      {"no block in data", c.AddRootCAFromData(b64("nothing")), "Invalid PEM data"},
      // The first block goes to AddRootCA whatever its type.
      {"key first in data", c.AddRootCAFromData(b64(key_pem + cert_pem)), "x509: malformed certificate"},
      {"bad Base64", c.AddRootCAFromData("***"), ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    ASSERT_FALSE(tc.status);
    if (!tc.message.empty()) {
      EXPECT_EQ(tc.status.error().Message(), tc.message);
    }
  }
  EXPECT_EQ(c.RootCAs()->size(), 3u);
  auto ok = c.HttpsClient().Do(get(server_->BaseUrl() + kStatusPath));
  EXPECT_TRUE(ok) << ok.error().Message();
}

TEST_F(HttpsClientTest, RedirectPolicies) {
  auto client = trustingClient(server_->BaseUrl());
  ASSERT_TRUE(client);
  ASSERT_TRUE(server_->AddFault({{"method", "GET"},
                                 {"path", "/hop"},
                                 {"status", 307},
                                 {"body", "moved"},
                                 {"headers", {{"Location", std::string(kStatusPath) + "?from=hop"}}}}));

  auto handed_back = client->HttpsClientNoRedirect().Do(get(server_->BaseUrl() + "/hop"));
  ASSERT_TRUE(handed_back) << handed_back.error().Message();
  EXPECT_EQ(handed_back->status, 307);
  EXPECT_EQ(handed_back->Location(), std::string(kStatusPath) + "?from=hop");
  EXPECT_EQ(handed_back->body, "moved");

  auto followed = client->HttpsClient().Do(get(server_->BaseUrl() + "/hop"));
  ASSERT_TRUE(followed) << followed.error().Message();
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->url, server_->BaseUrl() + kStatusPath + "?from=hop");
  EXPECT_EQ(followed->Location(), "");

  // A loop ends after ten redirects.
  ASSERT_TRUE(server_->AddFault({{"path", "/loop"}, {"status", 302}, {"headers", {{"Location", "/loop"}}}}));
  auto looped = client->HttpsClient().Do(get(server_->BaseUrl() + "/loop"));
  ASSERT_FALSE(looped);
  EXPECT_THAT(looped.error().Message(), HasSubstr("stopped after 10 redirects"));
}

// Nothing leaves in clear: the base URL must be https, and a redirect to
// http is refused rather than followed.
TEST_F(HttpsClientTest, HttpsOnly) {
  for (const char* base : {"http://127.0.0.1:1", "HTTP://kovra.example", "kovra.example:443", "ftp://kovra.example"}) {
    auto refused = NewAgentHttpsClient(base, "ua");
    ASSERT_FALSE(refused) << base;
    EXPECT_EQ(refused.error().Message(), std::string("Invalid url '") + base + "': only https:// is allowed");
  }
  EXPECT_TRUE(NewAgentHttpsClient("", "ua"));
  EXPECT_TRUE(NewAgentHttpsClient("HTTPS://kovra.example", "ua"));

  auto client = trustingClient(server_->BaseUrl());
  ASSERT_TRUE(client);
  const std::string port = server_->BaseUrl().substr(server_->BaseUrl().rfind(':'));
  ASSERT_TRUE(server_->AddFault({{"path", "/down"}, {"status", 302},
                                 {"headers", {{"Location", "http://127.0.0.1" + port + kStatusPath}}}}));
  auto followed = client->HttpsClient().Do(get(server_->BaseUrl() + "/down"));
  ASSERT_FALSE(followed);
  EXPECT_THAT(followed.error().Message(), HasSubstr("refused: only https is allowed"));
  auto handed_back = client->HttpsClientNoRedirect().Do(get(server_->BaseUrl() + "/down"));
  ASSERT_TRUE(handed_back);
  EXPECT_EQ(handed_back->status, 302);
  EXPECT_FALSE(client->HttpsClient().Do(get("http://127.0.0.1" + port + kStatusPath)));
}

// 301, 302 and 303 send anything but GET and HEAD on as a GET without a body;
// 307 and 308 repeat method and body.
TEST_F(HttpsClientTest, RedirectsRewriteTheMethodAsTheStatusSays) {
  auto client = trustingClient(server_->BaseUrl());
  ASSERT_TRUE(client);
  struct Case {
    const char* method;
    int status;
    const char* sent_on;
    bool body_kept;
  };
  const Case cases[] = {
      {"DELETE", 303, "GET", false}, {"POST", 302, "GET", false}, {"PUT", 301, "GET", false},
      {"HEAD", 303, "HEAD", false},  {"POST", 307, "POST", true}, {"DELETE", 308, "DELETE", false},
      {"PUT", 308, "PUT", true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(std::string(tc.method) + " " + std::to_string(tc.status));
    const std::string from = "/moved-" + std::to_string(tc.status);
    const std::string to = "/landed-" + std::string(tc.method) + "-" + std::to_string(tc.status);
    ASSERT_TRUE(server_->ClearFaults());
    ASSERT_TRUE(server_->AddFault({{"path", from}, {"status", tc.status}, {"headers", {{"Location", to}}}}));
    ASSERT_TRUE(server_->AddFault({{"path", to}, {"status", 200}, {"body", "ok"}}));
    HttpRequest request{.method = tc.method, .url = server_->BaseUrl() + from};
    if (std::string(tc.method) != "DELETE" && std::string(tc.method) != "HEAD") {
      request.body = "{\"k\":1}";
      request.headers.Set("Content-Type", "application/json");
    }
    auto resp = client->HttpsClient().Do(request);
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->url, server_->BaseUrl() + to);
    const nlohmann::json call = lastCall();
    EXPECT_EQ(call["path"], to);
    EXPECT_EQ(call["method"], tc.sent_on);
    EXPECT_EQ(call.value("body", "") == "{\"k\":1}", tc.body_kept) << call.dump();
    EXPECT_EQ(call["headers"].contains("Content-Type"), tc.body_kept) << call.dump();
  }
}

// Credentials the caller set for one host are not handed to another: the
// same server named "localhost" is another host than 127.0.0.1.
TEST_F(HttpsClientTest, RedirectToAnotherHostDropsTheCallersCredentials) {
  auto client = trustingClient(server_->BaseUrl());
  ASSERT_TRUE(client);
  const std::string port = server_->BaseUrl().substr(server_->BaseUrl().rfind(':'));
  struct Case {
    std::string location;
    bool same_host;
  };
  const Case cases[] = {{"/kept", true}, {"https://localhost" + port + "/dropped", false}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.location);
    ASSERT_TRUE(server_->ClearFaults());
    ASSERT_TRUE(server_->AddFault({{"path", "/away"}, {"status", 307}, {"headers", {{"Location", tc.location}}}}));
    HttpRequest request{.method = "POST", .url = server_->BaseUrl() + "/away", .body = "b"};
    request.headers.Set("Authorization", "Bearer secret-token");
    request.headers.Set("Cookie", "mine=1");
    auto resp = client->HttpsClient().Do(request);
    ASSERT_TRUE(resp) << resp.error().Message();
    const nlohmann::json call = lastCall();
    EXPECT_EQ(call["method"], "POST");
    EXPECT_EQ(call["body"], "b");
    EXPECT_EQ(call["headers"].contains("Authorization"), tc.same_host) << call.dump();
    EXPECT_EQ(call["headers"].contains("Cookie"), tc.same_host) << call.dump();
  }
}

// The hook sees a handshake only once the whole verification passed: a
// trusted chain for another host name is no verified server.
TEST_F(HttpsClientTest, CertificateHookRunsAfterTheHostNameCheck) {
  struct Seen {
    int calls = 0;
    int verified = 0;
    std::size_t certs = 0;
  };
  auto make = [&](bool verify, Seen& seen) {
    HttpClientOptions options;
    options.tls.verify_peer = verify;
    options.reuse_connections = false;
    options.certificate_hook = [&seen](const TlsHandshakeInfo& info) {
      ++seen.calls;
      seen.verified += info.verified_chains;
      seen.certs = info.raw_certs.size();
    };
    auto client = HttpClient::New(std::move(options));
    EXPECT_TRUE(client);
    EXPECT_TRUE(client->AddRootCA(pemToDer(server_->CaPemPath())));
    return *client;
  };
  // Names under "localhost." reach the loopback address without a resolver;
  // the server's certificate names only localhost and its addresses.
  const std::string port = server_->BaseUrl().substr(server_->BaseUrl().rfind(':'));
  const std::string wrong_name = "https://kovra-test.localhost" + port + kStatusPath;

  Seen verifying;
  HttpClient strict = make(true, verifying);
  auto refused = strict.Do(get(wrong_name));
  ASSERT_FALSE(refused);
  EXPECT_FALSE(IsUnknownAuthorityError(refused.error())) << refused.error().Message();
  EXPECT_EQ(verifying.calls, 0) << refused.error().Message();

  auto ok = strict.Do(get(server_->BaseUrl() + kStatusPath));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(verifying.calls, 1);
  EXPECT_EQ(verifying.verified, 1);
  EXPECT_EQ(verifying.certs, 2u);  // the leaf and its CA

  // Without verification every completed handshake is shown, verified by none.
  Seen lax;
  HttpClient open = make(false, lax);
  auto answered = open.Do(get(wrong_name));
  ASSERT_TRUE(answered) << answered.error().Message();
  EXPECT_EQ(lax.calls, 1);
  EXPECT_EQ(lax.verified, 0);
}

TEST_F(HttpsClientTest, CookiesOfEveryHopAreTrackedSentAndExported) {
  auto client = trustingClient(server_->BaseUrl() + "/");
  ASSERT_TRUE(client);
  ASSERT_TRUE(server_->AddFault({{"path", "/start"},
                                 {"status", 302},
                                 {"headers",
                                  {{"Location", "/landing?x=1"}, {"Set-Cookie", "hop=1; Path=/; HttpOnly; SameSite=Lax"}}}}));
  ASSERT_TRUE(server_->AddFault({{"path", "/landing"},
                                 {"status", 200},
                                 {"body", "{}"},
                                 {"headers", {{"Set-Cookie", "final=2; Path=/; Max-Age=600"}}}}));
  auto resp = client->HttpsClient().Do(get(server_->BaseUrl() + "/start"));
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 200);

  auto tracked = client->CookieJar().Tracked();
  ASSERT_EQ(tracked.size(), 2u);
  EXPECT_EQ(tracked[0].name, "final");
  EXPECT_EQ(tracked[0].url, server_->BaseUrl() + "/landing");
  EXPECT_NE(tracked[0].expires, "");
  EXPECT_EQ(tracked[1].name, "hop");
  EXPECT_EQ(tracked[1].url, server_->BaseUrl() + "/start");
  EXPECT_TRUE(tracked[1].http_only);
  EXPECT_EQ(tracked[1].same_site, "lax");

  // The next request carries both.
  ASSERT_TRUE(client->HttpsClientNoRedirect().Do(get(server_->BaseUrl() + kStatusPath)));
  const std::string sent = lastCall()["headers"].value("Cookie", "");
  EXPECT_THAT(sent, HasSubstr("hop=1"));
  EXPECT_THAT(sent, HasSubstr("final=2"));

  // A new client (a new run of the program) gets the session back from the
  // export text and sends it.
  auto text = client->ExportCookies();
  ASSERT_TRUE(text) << text.error().Message();
  auto next = trustingClient(server_->BaseUrl() + "/");
  ASSERT_TRUE(next);
  ASSERT_TRUE(next->ImportCookies(*text));
  EXPECT_EQ(next->CookieJar().Tracked().size(), 2u);
  ASSERT_TRUE(next->HttpsClient().Do(get(server_->BaseUrl() + kStatusPath)));
  const std::string resent = lastCall()["headers"].value("Cookie", "");
  EXPECT_THAT(resent, HasSubstr("hop=1"));
  EXPECT_THAT(resent, HasSubstr("final=2"));
}

TEST_F(HttpsClientTest, RequestCarriesOnlyTheCallersHeaders) {
  auto client = trustingClient(server_->BaseUrl());
  ASSERT_TRUE(client);
  HttpRequest post{.method = "POST", .url = server_->BaseUrl() + "/host-store/api/v1/hosts/search", .body = "{\"a\":1}"};
  post.headers.Set("User-Agent", client->GetUserAgent());
  post.headers.Set("Authorization", "Bearer t0k");
  auto resp = client->HttpsClient().Do(post);
  ASSERT_TRUE(resp) << resp.error().Message();
  const nlohmann::json call = lastCall();
  EXPECT_EQ(call["method"], "POST");
  EXPECT_EQ(call["body"], "{\"a\":1}");
  const auto& h = call["headers"];
  EXPECT_EQ(h.value("User-Agent", ""), "Kovra-SSH-Agent/31.0");
  EXPECT_EQ(h.value("Authorization", ""), "Bearer t0k");
  EXPECT_EQ(h.value("Content-Length", ""), "7");
  for (const char* absent : {"Content-Type", "Accept", "Accept-Encoding", "Expect", "Cookie"}) {
    EXPECT_FALSE(h.contains(absent)) << absent;
  }

  HttpRequest del{.method = "DELETE", .url = server_->BaseUrl() + "/role-store/api/v1/users/current/authorizedkeys/k1"};
  ASSERT_TRUE(client->HttpsClient().Do(del));
  EXPECT_EQ(lastCall()["method"], "DELETE");
  EXPECT_FALSE(lastCall()["headers"].contains("User-Agent"));

  HttpRequest bad = get(server_->BaseUrl() + kStatusPath);
  bad.headers.Set("X-Evil", "a\r\nInjected: 1");
  EXPECT_FALSE(client->HttpsClient().Do(bad));
}

TEST_F(HttpsClientTest, OneHandshakeServesManyRequestsAndThreads) {
  auto client = trustingClient(server_->BaseUrl());
  ASSERT_TRUE(client);
  const int before = handshakes();
  for (int i = 0; i < 10; ++i) {
    const HttpClient& http = i % 2 == 0 ? client->HttpsClient() : client->HttpsClientNoRedirect();
    auto resp = http.Do(get(server_->BaseUrl() + kStatusPath));
    ASSERT_TRUE(resp) << resp.error().Message();
  }
  EXPECT_EQ(handshakes() - before, 1);

  // Concurrent callers each get an answer; connections stay bounded.
  const int threads_before = handshakes();
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        if (client->HttpsClient().Do(get(server_->BaseUrl() + kStatusPath))) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 20);
  EXPECT_LE(handshakes() - threads_before, 4);
}

// A kept-alive connection the server closed while it sat in the pool is not
// used again: the next request opens a new one and gets its answer.
TEST_F(HttpsClientTest, ConnectionClosedWhileIdleIsReplaced) {
  auto client = trustingClient(server_->BaseUrl());
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->HttpsClient().Do(get(server_->BaseUrl() + kStatusPath)));
  // A whole answer that claims to keep the connection, then the close.
  ASSERT_TRUE(server_->AddFault(
      {{"path", "/closing"}, {"times", 1}, {"raw", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}}));
  auto closing = client->HttpsClient().Do(get(server_->BaseUrl() + "/closing"));
  ASSERT_TRUE(closing) << closing.error().Message();
  EXPECT_EQ(closing->body, "ok");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the close arrives

  const int before = handshakes();
  auto next = client->HttpsClient().Do(get(server_->BaseUrl() + kStatusPath));
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_EQ(next->status, 200);
  EXPECT_EQ(handshakes() - before, 1);
}

TEST_F(HttpsClientTest, BrokenAnswersAreErrors) {
  auto client = trustingClient(server_->BaseUrl());
  ASSERT_TRUE(client);
  ASSERT_TRUE(server_->AddFault({{"path", "/truncated"}, {"status", 200}, {"body", "{\"partial\":"}, {"truncate", true}}));
  ASSERT_TRUE(server_->AddFault({{"path", "/dropped"}, {"drop", true}}));
  for (const char* path : {"/truncated", "/dropped"}) {
    SCOPED_TRACE(path);
    auto resp = client->HttpsClient().Do(get(server_->BaseUrl() + path));
    ASSERT_FALSE(resp) << resp->status << " " << resp->body;
    EXPECT_THAT(resp.error().Message(), HasSubstr(std::string("Get \"") + server_->BaseUrl() + path + "\": "));
  }
  // The client still works afterwards.
  EXPECT_TRUE(client->HttpsClient().Do(get(server_->BaseUrl() + kStatusPath)));

  // A body or a header block over the limit fails the request instead of
  // growing without bound.
  HttpClientOptions options;
  options.max_body_bytes = 1000;
  options.max_header_bytes = 2000;
  auto small = HttpClient::New(std::move(options));
  ASSERT_TRUE(small);
  ASSERT_TRUE(small->AddRootCA(pemToDer(server_->CaPemPath())));
  ASSERT_TRUE(server_->AddFault({{"path", "/big"}, {"status", 200}, {"body", std::string(5000, 'x')}}));
  ASSERT_TRUE(server_->AddFault(
      {{"path", "/big-headers"}, {"status", 200}, {"headers", {{"X-Filler", std::string(3000, 'y')}}}}));
  auto big = small->Do(get(server_->BaseUrl() + "/big"));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), "Get \"" + server_->BaseUrl() + "/big\": response body too large");
  auto big_headers = small->Do(get(server_->BaseUrl() + "/big-headers"));
  ASSERT_FALSE(big_headers);
  EXPECT_THAT(big_headers.error().Message(), HasSubstr("response headers too large"));

  // A server that does not answer in time fails the request.
  ASSERT_TRUE(server_->AddFault({{"path", "/slow"}, {"delay", 3}, {"status", 200}}));
  HttpRequest slow = get(server_->BaseUrl() + "/slow");
  slow.timeout = std::chrono::milliseconds(300);
  auto timed_out = client->HttpsClient().Do(slow);
  ASSERT_FALSE(timed_out);
  EXPECT_THAT(timed_out.error().Message(), HasSubstr("timed out"));

  // Nothing listens on a closed port; a relative URL is no URL.
  for (const std::string& url : {std::string("https://127.0.0.1:1/"), std::string("/relative")}) {
    auto resp = client->HttpsClient().Do(get(url));
    ASSERT_FALSE(resp);
    EXPECT_FALSE(IsUnknownAuthorityError(resp.error()));
  }
}

}  // namespace
}  // namespace kovra::agent::http
