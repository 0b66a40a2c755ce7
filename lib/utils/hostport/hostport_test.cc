/*
 * Pins the exact texts that the address and endpoint functions return, mostly through tables of
 * input and expected result. The address tests cover splitting, joining and canonical IP forms,
 * and check that joining a parsed address gives it back. The endpoint tests cover the choice of
 * scheme and the error messages.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "utils/hostport/api_endpoint.h"
#include "utils/hostport/hostport.h"

namespace kovra::hostport {
namespace {

TEST(HostPortTest, ParseExtenderPrefix) {
  struct Case {
    std::string in;
    ExtenderPrefix want;
  };
  // Only the first "/" splits, so "relay/a/b" keeps "a/b" as the rest. An empty part before it, or
  // one holding ":", is not a prefix, and the text comes back whole.
  const Case cases[] = {
      {"relay/host", {"relay", "host"}},
      {"relay/a/b", {"relay", "a/b"}},
      {"relay/", {"relay", ""}},
      {"/host", {"", "/host"}},
      {"host:22/x", {"", "host:22/x"}},
      {"host", {"", "host"}},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(ParseExtenderPrefix(tc.in), tc.want) << tc.in;
  }
}

TEST(HostPortTest, Parse) {
  struct Case {
    std::string in;
    HostPort want;
  };
  // The harder rows are those where ":" is ambiguous. A whole address wins over a port, brackets
  // force the split, and "a:b:22" splits at the last ":". In "2001:db8:0:0:1:0:0:1" both zero runs
  // have two groups, so the first is shortened. A port that is empty or not all digits leaves the
  // text unsplit.
  const Case cases[] = {
      {"server:22", {"server", "22"}},
      {"server", {"server", ""}},
      {"[fe80::1]:2222", {"fe80::1", "2222"}},
      {"[fe80::1]", {"fe80::1", ""}},
      {"::1", {"::1", ""}},
      {"fe80::1:22", {"fe80::1:22", ""}},  // the whole text is an address
      {"fe80:0:0:0:0:0:0:1", {"fe80::1", ""}},
      {"[FE80:0::0:1]:22", {"fe80::1", "22"}},
      {"[::ffff:10.0.0.1]:22", {"10.0.0.1", "22"}},
      {"2001:db8:0:0:1:0:0:1", {"2001:db8::1:0:0:1", ""}},
      {"1:0:1:1:1:1:1:1", {"1:0:1:1:1:1:1:1", ""}},
      {"relay/10.0.0.5:22", {"relay/10.0.0.5", "22"}},
      {"relay/[::1]:22", {"relay/::1", "22"}},
      {"host:22/x", {"host:22/x", ""}},
      {"host:", {"host:", ""}},
      {"host:2x", {"host:2x", ""}},
      {"10.0.0.1:99999", {"10.0.0.1", "99999"}},  // digits are not range-checked
      {"a:b:22", {"a:b", "22"}},
      {"[]:22", {"[]", "22"}},
      {"", {"", ""}},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(Parse(tc.in), tc.want) << tc.in;
  }
}

TEST(HostPortTest, Join) {
  struct Case {
    std::string host, port, want;
  };
  // Input hosts come with and without brackets, and the result depends on the canonical host:
  // brackets appear only when a port follows a host that holds ":". The relay prefix stays outside
  // them.
  const Case cases[] = {
      {"::1", "22", "[::1]:22"},
      {"[::1]", "", "::1"},
      {"[::1]", "22", "[::1]:22"},
      {"relay/host", "2222", "relay/host:2222"},
      {"relay/fe80:0::1", "22", "relay/[fe80::1]:22"},
      {"host", "", "host"},
      {"10.0.0.1", "22", "10.0.0.1:22"},
      {"::ffff:10.0.0.1", "22", "10.0.0.1:22"},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(Join(tc.host, tc.port), tc.want) << tc.host << " " << tc.port;
  }
  // Join and Parse agree on each other's output.
  for (const char* s : {"relay/[fe80::1]:22", "host:2222", "[2001:db8::1]:443"}) {
    HostPort hp = Parse(s);
    // Holds because these inputs are already in canonical form; a longer spelling of the same
    // address would come back shortened.
    EXPECT_EQ(Join(hp.host, hp.port), s);
  }
}

TEST(HostPortTest, CanonicalIP) {
  EXPECT_EQ(CanonicalIP("0:0:0:0:0:0:0:0"), "::");
  // The longer run wins even though it comes second; the next case has two runs of equal length,
  // and there the first wins.
  EXPECT_EQ(CanonicalIP("1:0:0:2:0:0:0:3"), "1:0:0:2::3");
  EXPECT_EQ(CanonicalIP("1:0:0:2:0:0:3:4"), "1::2:0:0:3:4");
  // Not an IPv4-mapped address, since the ffff group is missing, so it stays IPv6: bytes 1.2 form
  // the group 102 and 3.4 form 304.
  EXPECT_EQ(CanonicalIP("::1.2.3.4"), "::102:304");
  // An empty result means not an address: here an IPv4 part with a leading zero, then an IPv6
  // address with a zone, then a plain name.
  EXPECT_EQ(CanonicalIP("010.0.0.1"), "");
  EXPECT_EQ(CanonicalIP("fe80::1%eth0"), "");
  EXPECT_EQ(CanonicalIP("host"), "");
}

TEST(APIEndpointTest, Parse) {
  struct Case {
    std::string in;
    APIEndpoint want;
  };
  // For bare endpoints the scheme follows the last three digits of the port, so 1443 and 8443 give
  // https and 8080 gives http. Full URLs keep their own scheme and path, while host_port drops the
  // path and keeps the brackets of an IPv6 host.
  const Case cases[] = {
      {"kovra.example", {"https://kovra.example", "kovra.example"}},
      {"kovra.example:443", {"https://kovra.example:443", "kovra.example:443"}},
      {"kovra.example:8443", {"https://kovra.example:8443", "kovra.example:8443"}},
      {"kovra.example:1443", {"https://kovra.example:1443", "kovra.example:1443"}},
      {"kovra.example:8080", {"http://kovra.example:8080", "kovra.example:8080"}},
      {"kovra.example:-443", {"http://kovra.example:-443", "kovra.example:-443"}},
      {"kovra.example:", {"https://kovra.example:", "kovra.example:"}},
      {"https://kovra.example", {"https://kovra.example", "kovra.example"}},
      {"https://kovra.example:8443/x", {"https://kovra.example:8443/x", "kovra.example:8443"}},
      {"http://[::1]:8080", {"http://[::1]:8080", "[::1]:8080"}},
  };
  for (const Case& tc : cases) {
    Result<APIEndpoint> got = ParseAPIEndpoint(tc.in);
    // Fatal, because *got may be read only when a value is present.
    ASSERT_TRUE(got.has_value()) << tc.in << ": " << got.error().Message();
    EXPECT_EQ(*got, tc.want) << tc.in;
  }
}

TEST(APIEndpointTest, Errors) {
  struct Case {
    std::string in, error;
  };
  // The port is everything after the first ":" that follows the host, so "host:80:80" reports
  // "80:80". The long number is all digits and too big for 64 bits, which makes it a range error
  // and not a syntax error.
  const Case cases[] = {
      {"", "Could not parse host and port from the endpoint"},
      {":::", "Could not parse host and port from the endpoint"},
      {"host:abc", "Invalid port number 'abc': parsing \"abc\": invalid syntax"},
      {"host:80:80", "Invalid port number '80:80': parsing \"80:80\": invalid syntax"},
      {"host:99999999999999999999",
       "Invalid port number '99999999999999999999': parsing \"99999999999999999999\": value out "
       "of range"},
  };
  for (const Case& tc : cases) {
    Result<APIEndpoint> got = ParseAPIEndpoint(tc.in);
    ASSERT_FALSE(got.has_value()) << tc.in;
    EXPECT_EQ(got.error().Message(), tc.error);
  }
  Result<APIEndpoint> bad_url = ParseAPIEndpoint("https://a b");
  ASSERT_FALSE(bad_url.has_value());
  // Just the prefix is compared, because the rest of the message is the URL library's own wording.
  EXPECT_THAT(bad_url.error().Message(), ::testing::StartsWith("parse \"https://a b\": "));
}

}  // namespace
}  // namespace kovra::hostport
