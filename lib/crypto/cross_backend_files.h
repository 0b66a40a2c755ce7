// Signatures written to and checked from files, so that two crypto backends
// (two programs) and the openssl command can check each other's work.
//
// SignAll(dir) makes one RSA-2048 key and one ECDSA key per curve and
// writes, for each case <name> ("rsa-sha1" ... "rsa-sha512", "ec-p224" ...
// "ec-p521"): <name>.pub.pem (SubjectPublicKeyInfo), <name>.sig (PKCS#1
// v1.5, or ECDSA DER) over the file "message". VerifyAll(dir) checks every
// case and names the first one that fails.
#pragma once

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "crypto/digest.h"
#include "crypto/ecdsa.h"
#include "crypto/pem.h"
#include "crypto/rsa.h"
#include "errors/error.h"

namespace kovra::crypto::cross {

// One signature to make and check. The curve has a meaning only when rsa is false, while the
// digest is used for both kinds.
struct Case {
  std::string name;
  bool rsa;
  DigestAlgorithm digest;
  EcCurve curve;
};

// Both SignAll() and VerifyAll() walk this list, so the names, and with them the file names, agree
// between the two programs. It holds four RSA cases, then four curves, with ec-p521 last.
inline std::vector<Case> Cases() {
  std::vector<Case> cases;
  for (auto [name, alg] : {std::pair{"sha1", DigestAlgorithm::kSha1}, std::pair{"sha256", DigestAlgorithm::kSha256},
                           std::pair{"sha384", DigestAlgorithm::kSha384}, std::pair{"sha512", DigestAlgorithm::kSha512}}) {
    // P-256 only fills the curve field here, as the RSA branches do not read it.
    cases.push_back({std::string("rsa-") + name, true, alg, EcCurve::kP256});
  }
  for (auto [name, curve] : {std::pair{"p224", EcCurve::kP224}, std::pair{"p256", EcCurve::kP256},
                             std::pair{"p384", EcCurve::kP384}, std::pair{"p521", EcCurve::kP521}}) {
    cases.push_back({std::string("ec-") + name, false, CurveDigest(curve), curve});
  }
  return cases;
}

// A file that cannot be opened reads as empty. For a key file, VerifyAll() then reports "no public
// key" under the case's name.
inline std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return {s.begin(), s.end()};
}

inline void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  // The stream is a temporary, so it is flushed and closed at the end of this statement and
  // another program can read the file as soon as the function returns.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

inline Status SignAll(const std::string& dir) {
  const std::string text = "signed by one backend, checked by another";
  const std::vector<uint8_t> message(text.begin(), text.end());
  WriteBytes(dir + "/message", message);
  // All four RSA cases sign with this one key, so their .pub.pem files are identical. Each curve
  // gets a key of its own inside the loop.
  auto rsa = RsaPrivateKey::Generate(2048);
  if (!rsa) return std::unexpected(rsa.error());
  for (const Case& c : Cases()) {
    std::vector<uint8_t> spki, sig;
    if (c.rsa) {
      // RSA takes the whole message together with the digest algorithm, whereas the ECDSA call
      // below takes a digest already computed. VerifyAll() has to keep the same split.
      auto s = rsa->Sign(c.digest, message);
      if (!s) return std::unexpected(s.error());
      sig = *s;
      spki = *rsa->Public().ToDer();
    } else {
      auto key = EcdsaPrivateKey::Generate(c.curve);
      // Returning early leaves the files of the earlier cases in the directory.
      if (!key) return std::unexpected(key.error());
      auto s = key->SignDigestDer(Digest(c.digest, message));
      if (!s) return std::unexpected(s.error());
      sig = *s;
      spki = *key->Public().ToDer();
    }
    const std::string pem = EncodePem("PUBLIC KEY", spki);
    WriteBytes(dir + "/" + c.name + ".pub.pem", std::vector<uint8_t>(pem.begin(), pem.end()));
    WriteBytes(dir + "/" + c.name + ".sig", sig);
  }
  return {};
}

inline Status VerifyAll(const std::string& dir) {
  const std::vector<uint8_t> message = ReadBytes(dir + "/message");
  for (const Case& c : Cases()) {
    const std::vector<uint8_t> pem_bytes = ReadBytes(dir + "/" + c.name + ".pub.pem");
    auto blocks = DecodePem(std::string(pem_bytes.begin(), pem_bytes.end()));
    // This check has to come before the front() calls below, which need at least one block.
    if (!blocks || blocks->empty()) return Fail(c.name + ": no public key");
    const std::vector<uint8_t> sig = ReadBytes(dir + "/" + c.name + ".sig");
    Status st;
    if (c.rsa) {
      auto pub = RsaPublicKey::FromDer(blocks->front().bytes);
      if (!pub) return Fail(c.name, pub.error());
      st = pub->Verify(c.digest, message, sig);
    } else {
      auto pub = EcdsaPublicKey::FromDer(blocks->front().bytes);
      if (!pub) return Fail(c.name, pub.error());
      st = pub->VerifyDigestDer(Digest(c.digest, message), sig);
    }
    // Stops at the first failing case and puts its name into the error, so later cases are not
    // checked.
    if (!st) return Fail(c.name, st.error());
  }
  return {};
}

}  // namespace kovra::crypto::cross
