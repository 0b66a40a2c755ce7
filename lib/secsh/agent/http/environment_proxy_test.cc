#include "secsh/agent/http/environment_proxy.h"

#include <map>

#include <gtest/gtest.h>

namespace kovra::agent::http {
namespace {

TEST(EnvironmentProxy, RulesOfTheUsualVariables) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* scheme;
    const char* host;
    const char* port;
    const char* want;  // "host:port", "" for direct
  } cases[] = {
      {{{"HTTPS_PROXY", "proxy:3128"}}, "wss", "kovra.example", "443", "proxy:3128"},
      {{{"https_proxy", "http://p.example"}}, "wss", "kovra.example", "443", "p.example:80"},
      {{{"HTTPS_PROXY", "proxy:3128"}}, "ws", "kovra.example", "80", ""},
      {{{"HTTP_PROXY", "proxy:3128"}}, "ws", "kovra.example", "80", "proxy:3128"},
      {{{"HTTP_PROXY", "proxy:3128"}, {"REQUEST_METHOD", "GET"}}, "ws", "kovra.example", "80", ""},
      {{{"HTTPS_PROXY", "proxy:3128"}}, "wss", "127.0.0.1", "443", ""},
      {{{"HTTPS_PROXY", "proxy:3128"}}, "wss", "localhost", "443", ""},
      {{{"HTTPS_PROXY", "proxy:3128"}}, "wss", "::1", "443", ""},
      {{{"HTTPS_PROXY", "proxy:3128"}, {"NO_PROXY", "*"}}, "wss", "kovra.example", "443", ""},
      {{{"HTTPS_PROXY", "proxy:3128"}, {"NO_PROXY", "example"}}, "wss", "kovra.example", "443", ""},
      {{{"HTTPS_PROXY", "proxy:3128"}, {"NO_PROXY", "ample"}}, "wss", "kovra.example", "443", "proxy:3128"},
      {{{"HTTPS_PROXY", "proxy:3128"}, {"NO_PROXY", ".example"}}, "wss", "example", "443", "proxy:3128"},
      {{{"HTTPS_PROXY", "proxy:3128"}, {"no_proxy", "x, .example"}}, "wss", "a.example", "443", ""},
      {{{"HTTPS_PROXY", "proxy:3128"}, {"NO_PROXY", "kovra.example:8443"}}, "wss", "kovra.example", "443",
       "proxy:3128"},
      {{{"HTTPS_PROXY", "proxy:3128"}, {"NO_PROXY", "kovra.example:443"}}, "wss", "kovra.example", "443", ""},
      {{{"HTTPS_PROXY", "proxy:3128"}, {"NO_PROXY", "10.0.0.0/8"}}, "wss", "10.1.2.3", "443", ""},
      {{{"HTTPS_PROXY", "proxy:3128"}, {"NO_PROXY", "10.0.0.0/8"}}, "wss", "11.1.2.3", "443", "proxy:3128"},
      {{{"HTTPS_PROXY", "proxy:3128"}, {"NO_PROXY", "2001:db8::1"}}, "wss", "2001:db8::1", "443", ""},
      {{}, "wss", "kovra.example", "443", ""},
  };
  for (const auto& c : cases) {
    auto env = [&](const char* name) -> std::string {
      auto it = c.env.find(name);
      return it == c.env.end() ? "" : it->second;
    };
    auto got = ProxyForTarget(c.scheme, c.host, c.port, env);
    ASSERT_TRUE(got) << got.error().Message();
    const std::string text = *got ? (*got)->host + ":" + (*got)->port : "";
    EXPECT_EQ(text, c.want) << c.scheme << " " << c.host << " " << (c.env.empty() ? "" : c.env.begin()->second);
  }
}

TEST(EnvironmentProxy, CredentialsAndRefusedSchemes) {
  auto env = [](const char* name) -> std::string {
    return std::string_view(name) == "HTTPS_PROXY" ? "http://user:p%40ss@proxy:8080" : "";
  };
  auto got = ProxyForTarget("wss", "kovra.example", "443", env);
  ASSERT_TRUE(got && *got);
  // user:p@ss, percent-decoded.
  EXPECT_EQ((*got)->authorization, "Basic dXNlcjpwQHNz");
  auto socks = ProxyForTarget("wss", "kovra.example", "443", [](const char* name) -> std::string {
    return std::string_view(name) == "HTTPS_PROXY" ? "socks5://proxy:1080" : "";
  });
  ASSERT_FALSE(socks);
  EXPECT_EQ(socks.error().Message(), "proxy: unknown scheme: socks5");
}

}  // namespace
}  // namespace kovra::agent::http
