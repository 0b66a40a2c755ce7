/*
 * Checks public key decoding, encoding, fingerprints and the decoded-key cache against keys made
 * by ssh-keygen, and checks that malformed blobs fail with the expected errors. Most tests ask
 * KeygenDir for a key by name and arguments, take the binary blob out of its .pub line with
 * blobOf, and compare what the decoders return with that blob or with ssh-keygen's own output.
 * Broken blobs are put together with strings() or a Writer and handed to DecodePublicKey or a
 * per-kind decoder. The last tests cover the two text forms, the one-line authorized key and the
 * RFC 4716 block.
 */
#include "secsh/public_key.h"

#include <gtest/gtest.h>

#include "encoding/base64.h"
#include "secsh/authorized_key.h"
#include "secsh/key_types.h"
#include "secsh/public_key_cache.h"
#include "tests/support/ssh_keygen_fixture.h"

namespace kovra::secsh {
namespace {

using testutil::KeygenDir;
using testutil::ReadFile;
using testutil::RunCommand;
using testutil::Trimmed;
using testutil::Words;

// One row per key that ssh-keygen is asked for. The name is both the label given to KeygenDir and
// the end of the comment expected in the .pub line, as in "Kovra test key rsa".
struct KeyKind {
  const char* name;
  const char* keygen_args;
  const char* type;
  // Must equal both Size() and the first word that `ssh-keygen -l` prints, so P-521 is 521 and not
  // the 528 bits of its 66 bytes.
  int bits;
};

// The dsa row alone may be missing on a given host: DecodesWhatSshKeygenMakes stops with a failure
// when another kind cannot be generated. A new row is picked up by that test and by
// EveryTruncationFails.
const KeyKind kKinds[] = {
    {"rsa", "-t rsa -b 2048", "ssh-rsa", 2048},
    {"rsa1024", "-t rsa -b 1024", "ssh-rsa", 1024},
    {"ecdsa256", "-t ecdsa -b 256", "ecdsa-sha2-nistp256", 256},
    {"ecdsa384", "-t ecdsa -b 384", "ecdsa-sha2-nistp384", 384},
    {"ecdsa521", "-t ecdsa -b 521", "ecdsa-sha2-nistp521", 521},
    {"ed25519", "-t ed25519", "ssh-ed25519", 256},
    {"dsa", "-t dsa", "ssh-dss", 1024},
};

// Takes the second field of a "type base64 comment" line; at(1) throws if there is none. A failed
// base64 decode is recorded as a test failure and gives an empty blob, so the caller can carry on.
Bytes blobOf(const std::string& pub_line) {
  auto words = Words(pub_line);
  auto blob = encoding::DecodeBase64(words.at(1), encoding::Base64::kStd);
  EXPECT_TRUE(blob);
  return blob.value_or(Bytes{});
}

// Copies the bare characters; the length prefix comes from strings(). So str("ssh-foo") is 7
// bytes, and strings({str("ssh-foo")}) is 00 00 00 07 plus those 7, 11 in all.
Bytes str(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A blob made of SSH strings.
Bytes strings(std::initializer_list<Bytes> items) {
  Writer w;
  for (const auto& i : items) w.WriteString(ByteView(i));
  return w.Take();
}

TEST(PublicKeyTest, DecodesWhatSshKeygenMakes) {
  for (const auto& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    auto path = KeygenDir::Get().Key(kind.name, kind.keygen_args);
    // A null path means that no key could be generated; the assertion lets that pass for dsa
    // alone.
    if (!path) {
      ASSERT_STREQ(kind.name, "dsa") << "ssh-keygen failed";
      continue;  // this OpenSSH no longer makes DSA keys
    }
    // The trailing newline has to go because the whole line is compared below with the encoder's
    // output, which ends without one.
    std::string line = Trimmed(ReadFile(*path + ".pub"));
    std::string comment = std::string("Kovra test key ") + kind.name;
    Bytes blob = blobOf(line);

    // The id, group and comment are not part of the blob: they come from the caller, while the
    // type and size are read from the bytes.
    auto key = DecodePublicKey(blob, "the-id", "the-group", "the comment");
    ASSERT_TRUE(key) << key.error().Message();
    EXPECT_EQ((*key)->Type(), kind.type);
    EXPECT_EQ((*key)->Size(), kind.bits);
    EXPECT_EQ((*key)->ID(), "the-id");
    EXPECT_EQ((*key)->GroupID(), "the-group");
    EXPECT_EQ((*key)->Comment(), "the comment");
    EXPECT_EQ((*key)->Serialize().value(), blob);

    // The fingerprint is what ssh-keygen prints.
    auto listed = RunCommand("ssh-keygen -l -E sha256 -f '" + *path + ".pub'");
    ASSERT_TRUE(listed);
    // `ssh-keygen -l` prints the size first and the "SHA256:..." fingerprint second, hence the
    // indexes 0 and 1.
    auto words = Words(*listed);
    EXPECT_EQ(Fingerprint(**key), words.at(1));
    EXPECT_EQ(std::to_string((*key)->Size()), words.at(0));

    // The authorized-key line: comment taken from the line, and written back
    // byte for byte.
    auto from_line = DecodeSSHAuthorizedKey(line, "i", "g", "");
    ASSERT_TRUE(from_line) << from_line.error().Message();
    EXPECT_EQ((*from_line)->Comment(), comment);
    EXPECT_EQ(EncodeSSHAuthorizedKey(**from_line).value(), line);

    // The RFC 4716 form that ssh-keygen exports decodes to the same key.
    auto rfc4716 = RunCommand("ssh-keygen -e -m RFC4716 -f '" + *path + ".pub'");
    ASSERT_TRUE(rfc4716);
    auto from_file = DecodeSSHAuthorizedKey(*rfc4716, "i", "", "");
    ASSERT_TRUE(from_file) << from_file.error().Message();
    EXPECT_EQ((*from_file)->Serialize().value(), blob);
    EXPECT_EQ((*from_file)->Comment(), "");  // only a Subject header gives one

    // The agent's identity entry: string blob, string comment.
    Writer want;
    want.WriteString(ByteView(blob));
    want.WriteString(std::string_view("the comment"));
    EXPECT_EQ(AgentSerializePublicKey(**key).value(), want.bytes());
  }
}

TEST(PublicKeyTest, RsaBlobLayoutAndTextForm) {
  auto path = KeygenDir::Get().Key("rsa", "-t rsa -b 2048");
  ASSERT_TRUE(path);
  Bytes blob = blobOf(ReadFile(*path + ".pub"));
  // The name "ssh-rsa" with its length 7, the exponent 65537 as the three bytes 01 00 01, then the
  // modulus length 00 00 01 01 = 257 and its first byte. A 2048-bit modulus fills 256 bytes with
  // the top bit set, so an SSH mpint needs the extra 00 to stay positive.
  const Bytes head = {0, 0, 0, 7, 's', 's', 'h', '-', 'r', 's', 'a', 0, 0, 0, 3, 1, 0, 1, 0, 0, 1, 1, 0};
  ASSERT_GE(blob.size(), head.size());
  EXPECT_EQ(Bytes(blob.begin(), blob.begin() + head.size()), head);

  auto key = DecodeRsaPublicKey(blob, "id", "grp", "");
  ASSERT_TRUE(key);
  std::string fp = Fingerprint(**key);
  // "SHA256:" is 7 characters. The 32-byte digest takes 44 characters in base64, the last of them
  // a '=' that is left off, which leaves 43.
  EXPECT_EQ(fp.size(), 7u + 43u);
  EXPECT_NE(fp.back(), '=');
  EXPECT_EQ((*key)->String(), "grp:id (" + fp + ")");
  // With an empty group the colon goes too, so the text starts with the id itself.
  auto ungrouped = DecodeRsaPublicKey(blob, "id", "", "");
  EXPECT_EQ((*ungrouped)->String(), "id (" + fp + ")");

  // Through the cryptographic layer and back.
  auto native = (*key)->Native();
  ASSERT_TRUE(native);
  // The native key carries no labels, so new ones are given here; the blob must come out the same
  // whatever they are.
  auto again = NewPublicKey(*native, "n", "", "");
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->Serialize().value(), blob);
  // The exponent goes first, then the modulus, both as plain magnitudes. Serialize has to put the
  // modulus's 00 sign byte back for the blobs to match.
  EXPECT_EQ(MakeRsaPublicKey((*key)->E().Magnitude(), (*key)->N().Magnitude(), "", "", "")
                ->Serialize()
                .value(),
            blob);
}

TEST(PublicKeyTest, NativeEcdsaKeysRoundTrip) {
  for (const char* name : {"ecdsa256", "ecdsa384", "ecdsa521"}) {
    SCOPED_TRACE(name);
    // Gives the same arguments as the row of that name in kKinds, so a name stands for one kind of
    // key throughout the tests.
    int bits = std::string(name) == "ecdsa256" ? 256 : std::string(name) == "ecdsa384" ? 384 : 521;
    auto path = KeygenDir::Get().Key(name, "-t ecdsa -b " + std::to_string(bits));
    ASSERT_TRUE(path);
    Bytes blob = blobOf(ReadFile(*path + ".pub"));
    auto key = DecodePublicKey(blob, "id", "", "");
    ASSERT_TRUE(key);
    auto native = (*key)->Native();
    ASSERT_TRUE(native);
    auto again = NewPublicKey(*native, "id", "", "");
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)->Type(), (*key)->Type());
    EXPECT_EQ((*again)->Serialize().value(), blob);
  }
  // A native key of a kind that NewPublicKey cannot convert is refused, and the error repeats the
  // kind's name.
  auto other = NewPublicKey(OtherNativeKey{"ED25519"}, "id", "", "");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Message(), "Unsupported public key type ED25519");
}

// Pins down that decoding does not check the length of the Ed25519 value: 31 bytes are kept as
// they are and written back unchanged. A stricter decoder would change this behaviour and fail
// here.
TEST(PublicKeyTest, Ed25519KeyOfOddLengthStillDecodes) {
  Bytes blob = strings({str("ssh-ed25519"), Bytes(31, 0x42)});
  auto key = DecodePublicKey(blob, "id", "", "");
  ASSERT_TRUE(key) << key.error().Message();
  // The size is fixed for the type and not worked out from the bytes, since 31 bytes would give
  // 248.
  EXPECT_EQ((*key)->Size(), 256);
  EXPECT_EQ((*key)->Serialize().value(), blob);
  Writer w;
  auto st = (*key)->SerializeOpenSshCert(w);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "Not implemented");
}

// The cache hands back the key it decoded for the same blob and labels, a
// key of their own to other labels, keeps no failure, and drops the least
// recently used key past its capacity.
TEST(PublicKeyCacheTest, SharesKeysByBlobAndLabels) {
  const Bytes rsa = blobOf(ReadFile(KeygenDir::Get().Key("rsa", "-t rsa -b 2048").value() + ".pub"));
  const Bytes ed = blobOf(ReadFile(KeygenDir::Get().Key("ed25519", "-t ed25519").value() + ".pub"));
  PublicKeyCache keys(2);
  auto first = keys.Decode(rsa, "pk-1", "grp", "Shared key");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ((*first)->ID(), "pk-1");
  EXPECT_EQ((*first)->GroupID(), "grp");
  EXPECT_EQ((*first)->Comment(), "Shared key");
  EXPECT_EQ((*first)->Serialize().value(), rsa);
  // Compares pointers, so the cache must return the very same object and not merely an equal key.
  EXPECT_EQ(keys.Decode(rsa, "pk-1", "grp", "Shared key").value(), *first);

  auto relabelled = keys.Decode(rsa, "pk-1", "grp", "Other comment");
  ASSERT_TRUE(relabelled);
  EXPECT_NE(*relabelled, *first);
  EXPECT_EQ((*relabelled)->Comment(), "Other comment");

  // The length in front of the key still says 32 while 31 bytes are left, so decoding fails. The
  // cache must pass on the same error as a direct call.
  Bytes truncated = ed;
  truncated.pop_back();
  auto bad = keys.Decode(truncated, "x", "", "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), DecodePublicKey(truncated, "x", "", "").error().Message());

  // Capacity 2: the relabelled key was used last, so the first one goes.
  ASSERT_TRUE(keys.Decode(ed, "pk-2", "", ""));
  // The two RSA entries filled the cache, the failed decode took no slot, and the Ed25519 key
  // pushed out the older entry. Decoding that one again therefore builds a new object. Because
  // `first` still owns the old one, the new key cannot turn up at the same address.
  EXPECT_NE(keys.Decode(rsa, "pk-1", "grp", "Shared key").value(), *first);
}

TEST(PublicKeyTest, BadBlobsGiveTheirErrors) {
  auto p256 = KeygenDir::Get().Key("ecdsa256", "-t ecdsa -b 256");
  ASSERT_TRUE(p256);
  Bytes ec_blob = blobOf(ReadFile(*p256 + ".pub"));
  // Skips the type name and the curve name, which leaves the point as the third string.
  Reader r(ec_blob);
  (void)r.ReadString();
  (void)r.ReadString();
  Bytes point = r.ReadString().value();
  Bytes bad_point = point;
  // Flips one bit in the last byte of y. The length and leading format byte stay valid, so the
  // failure has to come from the curve check.
  bad_point.back() ^= 1;

  struct Case {
    const char* name;
    Bytes blob;
    // Empty means that decoding must fail but the message is not compared.
    std::string want;
  };
  // The first rows tell three ends of input apart: nothing left where a field starts is "EOF",
  // three bytes of a four-byte length are "unexpected EOF", and a length larger than the bytes
  // that follow is "truncated data".
  const Case cases[] = {
      {"empty", {}, "EOF"},
      {"cut length", {0, 0, 0}, "unexpected EOF"},
      {"oversized name", {0xff, 0xff, 0xff, 0xff, 's', 's', 'h'}, "truncated data"},
      {"unknown type", strings({str("ssh-foo")}), "Unsupported public key type ssh-foo"},
      {"ed25519 certificate", strings({str("ssh-ed25519-cert-v01@openssh.com"), Bytes(32, 1)}),
       "Unsupported public key type ssh-ed25519-cert-v01@openssh.com"},
      {"rsa without n", strings({str("ssh-rsa"), Bytes{1, 0, 1}}), "EOF"},
      {"rsa with oversized n", [] {
         // The modulus claims 0x7fffffff bytes but one follows, so the length has to be compared
         // with what is left in the blob.
         Writer w;
         w.WriteString(std::string_view("ssh-rsa"));
         w.WriteString(Bytes{1, 0, 1});
         w.WriteU32(0x7fffffff);
         w.WriteU8(0xc1);
         return w.Take();
       }(),
       "truncated data"},
      {"rsa modulus one bit too large", strings({str("ssh-rsa"), Bytes{1, 0, 1}, [] {
         // 2049 bytes with 01 in front: 2048 * 8 + 1 = 16385 bits, one over the limit.
         Bytes n(16384 / 8 + 1, 0);
         n[0] = 1;  // bit 16385
         return n;
       }()}),
       "Invalid RSA key: modulus larger than 16384 bits"},
      {"dsa mpint too large", strings({str("ssh-dss"), Bytes(16384 / 8 + 1, 0x7f), {2}, {3}, {4}}),
       "bignum is too large"},
      {"dsa without y", strings({str("ssh-dss"), {1}, {2}, {3}}), "EOF"},
      {"ecdsa identifier mismatch",
       strings({str("ecdsa-sha2-nistp256"), str("nistp384"), point}),
       "ECDSA identifier nistp384 does not match key type ecdsa-sha2-nistp256"},
      {"ecdsa unknown curve", strings({str("ecdsa-sha2-foo"), str("foo"), point}),
       "Unsupported ECDSA key type: foo"},
      {"ecdsa empty curve word", strings({str("ecdsa-sha2-"), str(""), point}),
       "Invalid ECDSA key type: ecdsa-sha2-"},
      {"ecdsa point off the curve", strings({str("ecdsa-sha2-nistp256"), str("nistp256"), bad_point}),
       ""},
      {"ecdsa point of another curve",
       strings({str("ecdsa-sha2-nistp384"), str("nistp384"), point}), ""},
      {"ecdsa without point", strings({str("ecdsa-sha2-nistp256"), str("nistp256")}), "EOF"},
  };
  for (const auto& c : cases) {
    auto key = DecodePublicKey(c.blob, "id", "", "");
    ASSERT_FALSE(key) << c.name;
    if (!c.want.empty()) {
      EXPECT_EQ(key.error().Message(), c.want) << c.name;
    }
  }

  // The largest modulus, with its sign byte, is taken.
  Bytes largest(16384 / 8 + 1, 0xff);
  // The zero keeps the mpint positive and adds no bits: the 2048 bytes of ff after it make exactly
  // 16384, the largest size accepted.
  largest[0] = 0;
  EXPECT_TRUE(DecodePublicKey(strings({str("ssh-rsa"), Bytes{1, 0, 1}, largest}), "", "", ""));

  // The per-kind decoders check their own type names.
  auto rsa = DecodeRsaPublicKey(strings({str("ssh-foo")}), "", "", "");
  EXPECT_EQ(rsa.error().Message(), "Invalid key type 'ssh-foo'");
  auto ed = DecodeEd25519PublicKey(strings({str("ssh-rsa")}), "", "", "");
  EXPECT_EQ(ed.error().Message(), "Invalid key type 'ssh-rsa'");
  auto dsa = DecodeDsaPublicKey(strings({str("ssh-rsa")}), "", "", "");
  EXPECT_EQ(dsa.error().Message(), "Invalid SSH DSA key type: ssh-rsa");
}

// Every strict prefix of a valid blob fails with an end-of-input error.
TEST(PublicKeyTest, EveryTruncationFails) {
  for (const auto& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    auto path = KeygenDir::Get().Key(kind.name, kind.keygen_args);
    if (!path) continue;
    Bytes blob = blobOf(ReadFile(*path + ".pub"));
    // Starts at the empty blob and stops one byte short of the full one, which is valid.
    for (size_t n = 0; n < blob.size(); ++n) {
      // A heap copy of exactly n bytes, so a read past it is caught by the
      // address sanitizer.
      std::vector<uint8_t> cut(blob.begin(), blob.begin() + n);
      auto key = DecodePublicKey(cut, "", "", "");
      ASSERT_FALSE(key) << "prefix " << n;
      const Error& e = key.error();
      // Which of the three errors comes back depends on whether the cut falls between fields,
      // inside a length or inside a value.
      EXPECT_TRUE(e.Is(ErrEOF()) || e.Is(ErrUnexpectedEOF()) || e.Is(ErrTruncatedData()))
          << "prefix " << n << ": " << e.Message();
    }
  }
}

TEST(PublicKeyTest, GarbageNeverCrashes) {
  // A fixed seed gives the same blobs on each run, so a crash can be repeated.
  uint32_t state = 12345;
  auto next = [&] {
    // A linear congruential step that relies on unsigned wraparound. The result is taken from bits
    // 16 to 23 because the low bits of such a generator repeat after short cycles.
    state = state * 1103515245u + 12345u;
    return static_cast<uint8_t>(state >> 16);
  };
  const char* prefixes[] = {"ssh-rsa", "ssh-dss", "ssh-ed25519", "ecdsa-sha2-nistp256",
                            "ssh-rsa-cert-v01@openssh.com", "x509v3-ssh-rsa", "x509v3-sign-rsa"};
  for (const char* prefix : prefixes) {
    for (int i = 0; i < 200; ++i) {
      Writer w;
      w.WriteString(std::string_view(prefix));
      size_t len = next() % 64;
      // About one byte in four is forced to zero. Four random bytes would nearly always form a
      // huge length and fail at once; zeros make small lengths likelier, so some blobs get further
      // into the decoder.
      for (size_t j = 0; j < len; ++j) w.WriteU8(next() % 4 == 0 ? 0 : next());
      Bytes blob = w.Take();
      (void)DecodePublicKey(blob, "", "", "");  // must not crash or overread
    }
  }
}

TEST(AuthorizedKeyTest, LineForms) {
  auto path = KeygenDir::Get().Key("ed25519", "-t ed25519");
  ASSERT_TRUE(path);
  auto words = Words(ReadFile(*path + ".pub"));
  std::string type = words[0], b64 = words[1];
  std::string unpadded = b64;
  while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();

  // Passing a comment in `arg` overrides the one in the line; an empty `arg` falls back to the
  // line. A failed ASSERT leaves just this lambda, so the later calls still run.
  auto check_comment = [&](const std::string& line, const std::string& arg,
                           const std::string& want) {
    auto key = DecodeSSHAuthorizedKey(line, "", "", arg);
    ASSERT_TRUE(key) << line << ": " << key.error().Message();
    EXPECT_EQ((*key)->Comment(), want) << line;
    EXPECT_EQ((*key)->Type(), "ssh-ed25519");
  };
  // The double blank inside the comment survives while the blank and newline at its end are
  // dropped, so the comment is the rest of the line and not words joined again.
  check_comment(type + " " + b64 + " three  blank words \n", "", "three  blank words");
  check_comment(type + " " + unpadded + " three  blank words", "", "three  blank words");
  check_comment("  " + type + "\t" + b64 + "  ", "", "");
  check_comment(type + " " + b64 + " ignored", "given", "given");
  // A lone field is taken as the blob, and the key type is then read from inside it.
  check_comment(b64, "only blob", "only blob");

  // Encoding with an empty comment: two fields, one blank.
  auto key = DecodeSSHAuthorizedKey(type + " " + b64, "", "", "");
  ASSERT_TRUE(key);
  EXPECT_EQ(EncodeSSHAuthorizedKey(**key).value(), type + " " + b64);

  auto rsa = KeygenDir::Get().Key("rsa", "-t rsa -b 2048");
  ASSERT_TRUE(rsa);
  std::string rsa_b64 = Words(ReadFile(*rsa + ".pub"))[1];

  struct Case {
    std::string line;
    std::string want;
  };
  // The ssh-dss row carries a valid RSA blob, so it fails because the word in front disagrees with
  // the type name inside the blob.
  const Case bad[] = {
      {"", "invalid ssh authorized key format"},
      {"   \n ", "invalid ssh authorized key format"},
      {"ssh-dss " + rsa_b64, "ssh authorized key type mismatch"},
      {"ssh-rsa AAAA!AAA", ""},
      {"no-pty ssh-rsa " + rsa_b64, ""},  // leading options are not supported
  };
  for (const auto& c : bad) {
    auto k = DecodeSSHAuthorizedKey(c.line, "", "", "");
    ASSERT_FALSE(k) << c.line;
    if (!c.want.empty()) {
      EXPECT_EQ(k.error().Message(), c.want) << c.line;
    }
  }
}

TEST(AuthorizedKeyTest, Rfc4716Headers) {
  auto path = KeygenDir::Get().Key("ed25519", "-t ed25519");
  ASSERT_TRUE(path);
  std::string b64 = Words(ReadFile(*path + ".pub"))[1];
  // Cuts the base64 in two so that the decoder has to join body lines.
  std::string first = b64.substr(0, 20), rest = b64.substr(20);

  // Checks several header rules at once: names match in any letter case, the first Subject wins
  // over the second, the blank at its end is dropped, and Comment is not used. The backslash makes
  // "  continued" part of x-Long; without that it would be read as key data.
  std::string with_subject = "---- BEGIN SSH2 PUBLIC KEY ----\n"
                             "Comment: \"a comment\"\n"
                             "x-Long: one \\\n"
                             "  continued\n"
                             "SUBJECT: the subject \n"
                             "Subject: second subject\n" +
                             first + "\n" + rest +
                             "\n"
                             "---- END SSH2 PUBLIC KEY ----\n";
  auto key = DecodeSSH2PublicKey(with_subject, "", "", "");
  ASSERT_TRUE(key) << key.error().Message();
  EXPECT_EQ((*key)->Comment(), "the subject");
  EXPECT_EQ((*key)->Type(), "ssh-ed25519");
  auto given = DecodeSSHAuthorizedKey(with_subject, "", "", "given");
  ASSERT_TRUE(given);
  EXPECT_EQ((*given)->Comment(), "given");

  // A body line split by a continuation joins up.
  std::string continued = "---- BEGIN SSH2 PUBLIC KEY ----\n" + first + "\\\n" + rest +
                          "\n---- END SSH2 PUBLIC KEY ----";
  EXPECT_TRUE(DecodeSSH2PublicKey(continued, "", "", ""));

  // Headers must come before the key data, so one that follows a body line makes the block
  // invalid.
  std::string late_header = "---- BEGIN SSH2 PUBLIC KEY ----\n" + first +
                            "\nComment: late\n" + rest + "\n---- END SSH2 PUBLIC KEY ----";
  auto late = DecodeSSH2PublicKey(late_header, "", "", "");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Message(), "invalid ssh2 public key");

  // DecodeSSHAuthorizedKey takes both text forms, but DecodeSSH2PublicKey insists on the BEGIN
  // line.
  auto not_ssh2 = DecodeSSH2PublicKey("ssh-ed25519 " + b64, "", "", "");
  ASSERT_FALSE(not_ssh2);
  EXPECT_EQ(not_ssh2.error().Message(), "key not in ssh2 public key format");
}

}  // namespace
}  // namespace kovra::secsh
