/*
 * Checks how the agent configuration is parsed, written, printed and stored on disk, and how a PEM
 * certificate is decoded and summarised. Parsing and formatting are tried on strings first and
 * then through files in a temporary folder, with round trips that tie the two together. Failures
 * come back as a Result or Status whose message is compared, so a changed error text can fail a
 * test here. The certificate tests share two certificates made on first use, which needs the
 * openssl command on the host.
 */
#include "kovra-agent-util/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>

#include "crypto/pem.h"
#include "tests/support/host_command.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text_shape.h"

namespace kovra::agentutil {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Self-signed certificates made once by the openssl command.
class Certs {
 public:
  static const std::string& First() { return get().first_; }
  static const std::string& Second() { return get().second_; }

 private:
  static Certs& get() {
    // Built by the first call and never deleted, so the references that First() and Second()
    // return stay valid until the process ends.
    static Certs* certs = new Certs;
    return *certs;
  }
  Certs() {
    // Both certificates are read into strings before the folder goes out of scope, so later use
    // does not depend on the files.
    TempDir dir;
    first_ = make(dir, "a", "/O=Kovra, Inc./CN=kovra.example");
    second_ = make(dir, "b", "/CN=other.example");
  }
  static std::string make(const TempDir& dir, const std::string& name, const std::string& subj) {
    std::string key = dir.Path(name + ".key"), crt = dir.Path(name + ".crt");
    // The serial 4660 and the comma in the first subject come back in the Summary test, so change
    // them together. With -nodes the key is not encrypted, and the command does not stop to ask
    // for a passphrase.
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
                      " -days 30 -set_serial 4660 -subj '" + subj + "' -keyout " + key +
                      " -out " + crt + " 2>/dev/null";
    // A gtest ASSERT needs a function returning void, so a failed command ends the whole test
    // program instead.
    if (kovra::testing::RunHostCommand(cmd) != 0) std::abort();
    return testing::ReadTextFile(crt);
  }
  std::string first_, second_;
};

TEST(ConfigTest, ParseTable) {
  struct Case {
    std::string text;
    Configuration want;
  };
  // Wanted values list id, secret and servers in that order. An empty object among the servers
  // still counts as a server with two empty strings: two entries in, two entries out.
  const Case cases[] = {
      {"{}", {}},
      {"null", {}},
      {R"({"trusted_servers": null})", {}},
      {R"({"trusted_servers": []})", {}},
      {R"({"id":"i","secret":"s","trusted_servers":[{"url":"https://a","tls_cert":"C"},{}]})",
       {"i", "s", {{"https://a", "C"}, {}}}},
      // Keys match whatever their letter case; unknown keys are ignored.
      {R"({"ID":"i","SeCrEt":"s","Trusted_Servers":[{"URL":"u","TLS_CERT":"c","x":1}],"y":[]})",
       {"i", "s", {{"u", "c"}}}},
      // Only the first JSON value counts.
      {R"({"id":"first"} {"id":"second"} garbage)", {"first", "", {}}},
      {"\n  {\"id\": \"a<&>\"}\n", {"a<&>", "", {}}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.text);
    Result<Configuration> got = ParseConfig(tc.text);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, tc.want);
  }
}

TEST(ConfigTest, ParseErrors) {
  struct Case {
    std::string text;
    std::string error;  // substring of the message
  };
  // White space alone gives the same EOF as empty text, while an object that is opened and not
  // closed is a parse error. Wrong types must name the field at fault.
  const Case cases[] = {
      {"", "EOF"},
      {"  \n\t", "EOF"},
      {"{", "parse error"},
      {R"({"trusted_servers": "https://a"})", "trusted_servers"},
      {R"({"trusted_servers": {"url": "x"}})", "trusted_servers"},
      {R"({"trusted_servers": [{"url": 5}]})", "url"},
      {R"({"id": true})", "Configuration.id"},
      {"[1]", "cannot unmarshal array"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.text);
    Result<Configuration> got = ParseConfig(tc.text);
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error().Message(), ::testing::HasSubstr(tc.error));
  }
  // The table looks only for a substring; this holds the whole message to EOF, with nothing before
  // or after it.
  EXPECT_EQ(ParseConfig("").error().Message(), "EOF");
}

TEST(ConfigTest, WrittenFormIsExact) {
  // An empty id and secret are still written, and an empty server list is written as null, which
  // ParseConfig reads back as an empty list.
  EXPECT_EQ(FormatConfig({}),
            "{\n"
            "  \"id\": \"\",\n"
            "  \"secret\": \"\",\n"
            "  \"trusted_servers\": null\n"
            "}\n");
  Configuration c{"signer", "c2VjcmV0",
                  {{"https://kovra.example:8443", "-----BEGIN CERTIFICATE-----\nAB==\n"},
                   {"https://b.example/?a=1&b=<2>", ""},
                   {"", ""}}};
  EXPECT_EQ(FormatConfig(c),
            "{\n"
            "  \"id\": \"signer\",\n"
            "  \"secret\": \"c2VjcmV0\",\n"
            "  \"trusted_servers\": [\n"
            "    {\n"
            "      \"url\": \"https://kovra.example:8443\",\n"
            "      \"tls_cert\": \"-----BEGIN CERTIFICATE-----\\nAB==\\n\"\n"
            "    },\n"
            "    {\n"
            "      \"url\": \"https://b.example/?a=1\\u0026b=\\u003c2\\u003e\"\n"
            "    },\n"
            "    {}\n"
            "  ]\n"
            "}\n");
  // Reading the text back must undo the escapes and restore the left-out fields as empty strings,
  // or the comparison fails.
  Result<Configuration> back = ParseConfig(FormatConfig(c));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, c);
}

// A byte that is not UTF-8 (typed in Latin-1 by hand) reads as U+FFFD
// instead of stopping the daemon.
TEST(ConfigTest, InvalidUtf8IsReplaced) {
  // The hex escape ends at "r", which is no hex digit, so the id holds the single byte FC. That
  // one byte becomes the three bytes EF BF BD below.
  Result<Configuration> c = ParseConfig("{\"id\":\"J\xFCrgen\",\"trusted_servers\":[{\"url\":\"https://a\"}]}");
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ(c->Id, "J\xEF\xBF\xBDrgen");
  ASSERT_EQ(c->TrustedServers.size(), 1u);
  EXPECT_EQ(c->TrustedServers[0].URL, "https://a");
}

TEST(ConfigTest, StringLeavesOutSecret) {
  Configuration c{"signer", "TOPSECRET", {{"https://a", ""}, {"https://b", "PEM"}}};
  EXPECT_EQ(c.String(), "id: 'signer' trusted_servers: '[{https://a } {https://b PEM}]'");
  EXPECT_EQ(Configuration{}.String(), "id: '' trusted_servers: '[]'");
}

TEST(ConfigTest, WriteCreatesDirectoriesAndReplacesTheFileWhole) {
  TempDir dir;
  std::string path = dir.Path("home/u/.kovra/agent.json");
  Configuration c{"", "s3cret", {{"https://a", ""}}};
  Status st = WriteConfig(path, c);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  Result<Configuration> back = ReadConfig(path);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, c);

  // Rewriting replaces the file whole: the old content is gone, and the
  // folder holds nothing else.
  ASSERT_TRUE(WriteConfig(path, Configuration{}).has_value());
  EXPECT_EQ(testing::ReadTextFile(path), FormatConfig({}));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path("home/u/.kovra")), fs::directory_iterator{}), 1);
}

TEST(ConfigTest, CreateConfigFileDir) {
  TempDir dir;
  // The working folder belongs to the whole process, so it is put back below. The checks in
  // between are EXPECT, because a failed ASSERT would return before that.
  const fs::path old = fs::current_path();
  fs::current_path(dir.Path(""));
  // A bare file name has no folder part, so the call succeeds and creates nothing.
  EXPECT_TRUE(CreateConfigFileDir("agent.json").has_value());
  EXPECT_TRUE(fs::is_empty(dir.Path("")));
  fs::current_path(old);
  EXPECT_TRUE(CreateConfigFileDir(dir.Path("a/b/agent.json")).has_value());
  EXPECT_TRUE(fs::is_directory(dir.Path("a/b")));
  EXPECT_TRUE(CreateConfigFileDir(dir.Path("a/b/agent.json")).has_value());  // exists: fine
  // A plain file stands where a folder is needed. The prefix check fits whether the message names
  // "file" or "file/sub", and the system's own wording comes from SystemTexts().
  testing::WriteTextFile(dir.Path("file"), "x");
  Status st = CreateConfigFileDir(dir.Path("file/sub/agent.json"));
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().Message(), ::testing::StartsWith("mkdir " + dir.Path("file")));
  EXPECT_THAT(st.error().Message(), ::testing::HasSubstr(testing::SystemTexts().not_a_directory));
}

TEST(ConfigTest, ReadErrors) {
  TempDir dir;
  Result<Configuration> missing = ReadConfig(dir.Path("none.json"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsNotExist(missing.error()));
  EXPECT_EQ(missing.error().Message(),
            "open " + dir.Path("none.json") + ": no such file or directory");
  // A missing folder on the way counts as "not exist" too, just like a missing file.
  Result<Configuration> missing_dir = ReadConfig(dir.Path("none/agent.json"));
  ASSERT_FALSE(missing_dir.has_value());
  EXPECT_TRUE(IsNotExist(missing_dir.error()));

  // A folder in the file's place fails in another way, and IsNotExist must be false so that
  // callers can tell it from an absent file.
  fs::create_directory(dir.Path("d"));
  Result<Configuration> isdir = ReadConfig(dir.Path("d"));
  ASSERT_FALSE(isdir.has_value());
  EXPECT_FALSE(IsNotExist(isdir.error()));
  EXPECT_THAT(isdir.error().Message(), ::testing::HasSubstr(testing::SystemTexts().read_a_directory));

  // The file exists but holds no JSON value, so the parser's message comes through without the
  // path.
  testing::WriteTextFile(dir.Path("empty.json"), "");
  EXPECT_EQ(ReadConfig(dir.Path("empty.json")).error().Message(), "EOF");
}

TEST(ConfigTest, DecodePEMCertificate) {
  Result<crypto::Certificate> one = DecodePEMCertificate(Certs::First());
  ASSERT_TRUE(one.has_value()) << one.error().Message();
  // Two certificates: the first one counts.
  Result<crypto::Certificate> two = DecodePEMCertificate(Certs::First() + Certs::Second());
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->Der(), one->Der());
  // What follows the first block is not read: a broken block there, or an
  // unterminated one, does not fail the call.
  for (const std::string tail : {"-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n",
                                 "-----BEGIN CERTIFICATE-----\nMIIB\n", "-----BEGIN X-----\nAA==\n-----END Y-----\n"}) {
    Result<crypto::Certificate> first = DecodePEMCertificate(Certs::First() + tail);
    ASSERT_TRUE(first.has_value()) << tail << ": " << first.error().Message();
    EXPECT_EQ(first->Der(), one->Der());
  }
  // A broken first block still fails.
  EXPECT_EQ(DecodePEMCertificate("-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n" + Certs::First())
                .error()
                .Message(),
            "Invalid pem data");
  // Two DER certificates inside one block: the first one counts.
  std::vector<uint8_t> joined = one->Der();
  Result<crypto::Certificate> other = DecodePEMCertificate(Certs::Second());
  ASSERT_TRUE(other.has_value());
  joined.insert(joined.end(), other->Der().begin(), other->Der().end());
  // DER records its own length, so the decoder can tell where the first certificate ends and the
  // second begins.
  Result<crypto::Certificate> both = DecodePEMCertificate(crypto::EncodePem("CERTIFICATE", joined));
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(both->Der(), one->Der());

  const std::vector<uint8_t> some = {1, 2, 3};
  struct Case {
    std::string text, error;
  };
  // Without a CERTIFICATE block the PEM is at fault; with such a block but no bytes in it, the
  // certificate is.
  const Case cases[] = {
      {"", "Invalid pem data"},
      {"not pem at all", "Invalid pem data"},
      {crypto::EncodePem("PUBLIC KEY", some), "Invalid pem data"},
      {crypto::EncodePem("CERTIFICATE", {}), "Invalid certificate"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.text);
    Result<crypto::Certificate> got = DecodePEMCertificate(tc.text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), tc.error);
  }
  // Three bytes that are no certificate must fail, but the message is left open.
  EXPECT_FALSE(DecodePEMCertificate(crypto::EncodePem("CERTIFICATE", some)).has_value());
}

}  // namespace
}  // namespace kovra::agentutil

namespace kovra::agentutil {
namespace {

using kovra::testing::MatchesShape;

TEST(CertificateInfoTest, Summary) {
  EXPECT_EQ(CertificateInfo(std::nullopt), "  no certificate");
  Result<crypto::Certificate> cert = DecodePEMCertificate(Certs::First());
  ASSERT_TRUE(cert.has_value());
  std::string info = CertificateInfo(*cert);
  std::string sha1 = "XX", sha256 = "XX";
  // Each string starts with one XX, so 19 more make the 20 bytes of SHA-1 and 31 more the 32 bytes
  // of SHA-256.
  for (int i = 1; i < 20; ++i) sha1 += " XX";
  for (int i = 1; i < 32; ++i) sha256 += " XX";
  const std::vector<std::string> shapes = {
      "  Issuer\tO=Kovra\\, Inc., CN=kovra.example",
      "  Subject\tO=Kovra\\, Inc., CN=kovra.example",
      "  Serial\t4660",
      "  Not Before\t9999-99-99 99:99:99 +0000 UTC",
      "  Not After\t9999-99-99 99:99:99 +0000 UTC",
      "  Fingerprints",
      "    SHA1    \t" + sha1,
      "    SHA256  \t" + sha256,
  };
  std::vector<std::string> lines;
  std::istringstream in(info);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // getline yields the same lines with or without a final newline, so its absence needs a check of
  // its own.
  EXPECT_NE(info.back(), '\n');
  ASSERT_EQ(lines.size(), shapes.size()) << info;
  for (size_t i = 0; i < lines.size(); ++i) {
    // Dates and fingerprints change with each newly made certificate, so these rows are compared
    // by shape only. The indexes follow the order of the shapes list.
    bool shaped = i == 3 || i == 4 || i == 6 || i == 7;
    if (shaped) {
      EXPECT_TRUE(MatchesShape(shapes[i], lines[i])) << lines[i];
    } else {
      EXPECT_EQ(lines[i], shapes[i]);
    }
  }
}

}  // namespace
}  // namespace kovra::agentutil
