/*
 * Converts public keys between key objects and two text forms. DecodeSSHAuthorizedKey trims its
 * input, passes text framed by the SSH2 markers to DecodeSSH2PublicKey, and splits other text on
 * whitespace. Both paths then meet: decodeBase64Body turns the base64 text into a blob and
 * DecodePublicKey builds the key from it. Encoding goes the other way, starting from the key's own
 * Serialize().
 */
#include "secsh/authorized_key.h"

#include <vector>

#include "encoding/ascii.h"
#include "encoding/base64.h"

namespace kovra::secsh {

namespace {

constexpr std::string_view kBeginSsh2 = "---- BEGIN SSH2 PUBLIC KEY ----";
constexpr std::string_view kEndSsh2 = "---- END SSH2 PUBLIC KEY ----";
constexpr std::string_view kSpace = " \t\r\n\v\f";

// The returned views point into `s`, so its storage must outlive them. Runs of whitespace give no
// empty fields, and blank input gives an empty vector.
std::vector<std::string_view> splitFields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (true) {
    size_t b = s.find_first_not_of(kSpace, pos);
    if (b == std::string_view::npos) break;
    size_t e = s.find_first_of(kSpace, b);
    if (e == std::string_view::npos) e = s.size();
    out.push_back(s.substr(b, e - b));
    pos = e;
  }
  return out;
}

// Cuts the first of "===", "==", "=" that ends the text, then decodes the
// rest as unpadded standard base64.
Result<Bytes> decodeBase64Body(std::string_view text) {
  // Longest first: if "=" were tried first, "QQ==" would lose one character and leave "QQ=", which
  // is not unpadded base64.
  for (std::string_view pad : {"===", "==", "="}) {
    if (text.ends_with(pad)) {
      text.remove_suffix(pad.size());
      break;
    }
  }
  return encoding::DecodeBase64(text, encoding::Base64::kRawStd);
}

}  // namespace

Result<std::string> EncodeSSHAuthorizedKey(const PublicKey& key) {
  auto blob = key.Serialize();
  if (!blob) return Fail(blob.error());
  std::string line = key.Type() + " " + encoding::EncodeBase64(*blob, encoding::Base64::kStd);
  if (!key.Comment().empty()) line += " " + key.Comment();
  return line;
}

Result<PublicKeyPtr> DecodeSSHAuthorizedKey(std::string_view text, std::string id,
                                            std::string group_id, std::string comment) {
  text = encoding::TrimAscii(text);
  if (text.starts_with(kBeginSsh2) && text.ends_with(kEndSsh2)) {
    return DecodeSSH2PublicKey(text, std::move(id), std::move(group_id), std::move(comment));
  }

  auto fields = splitFields(text);
  if (fields.empty()) return Fail("invalid ssh authorized key format");
  std::string_view type;
  std::string_view blob_text;
  // A single field is taken as the blob. `type` then stays empty, which turns off the type
  // comparison at the end.
  if (fields.size() == 1) {
    blob_text = fields[0];
  } else {
    type = fields[0];
    blob_text = fields[1];
    if (comment.empty()) {
      // fields[1] views `text`, so its end marks where the comment begins.
      size_t after = static_cast<size_t>(blob_text.data() - text.data()) + blob_text.size();
      // For "ssh-rsa AAAA my key" the blob starts at 8 and is 4 long, so `after` is 12 and the
      // comment is "my key". Cutting from `text` keeps the spaces inside the comment, which the
      // split fields have lost.
      comment = std::string(encoding::TrimAscii(text.substr(after)));
    }
  }

  auto blob = decodeBase64Body(blob_text);
  if (!blob) return Fail(blob.error());
  auto key = DecodePublicKey(*blob, std::move(id), std::move(group_id), std::move(comment));
  if (!key) return Fail(key.error());
  if (!type.empty() && type != (*key)->Type()) return Fail("ssh authorized key type mismatch");
  return key;
}

Result<PublicKeyPtr> DecodeSSH2PublicKey(std::string_view text, std::string id,
                                         std::string group_id, std::string comment) {
  text = encoding::TrimAscii(text);
  // The size test matters because the markers can share their "----": such a text is 56 characters
  // long and passes both other tests, yet the two cuts below remove 31 + 29 = 60.
  if (!text.starts_with(kBeginSsh2) || !text.ends_with(kEndSsh2) ||
      text.size() < kBeginSsh2.size() + kEndSsh2.size()) {
    return Fail("key not in ssh2 public key format");
  }
  text.remove_prefix(kBeginSsh2.size());
  text.remove_suffix(kEndSsh2.size());

  std::vector<std::string_view> raw;
  for (size_t pos = 0;;) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      raw.push_back(text.substr(pos));
      break;
    }
    raw.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }

  // Join continued lines: a trailing backslash joins the next line.
  std::vector<std::string> lines;
  for (size_t i = 0; i < raw.size(); ++i) {
    std::string line(raw[i]);
    // Loops because the joined line may itself end in a backslash. "ab\" followed by "cd" becomes
    // "abcd"; on the last line the backslash is just dropped.
    while (true) {
      std::string_view trimmed = encoding::TrimAscii(line);
      if (!trimmed.ends_with('\\')) break;
      std::string joined(trimmed.substr(0, trimmed.size() - 1));
      if (i + 1 < raw.size()) joined += raw[++i];
      line = std::move(joined);
    }
    lines.push_back(std::move(line));
  }

  std::string body;
  std::string subject;
  for (const auto& l : lines) {
    std::string_view line = encoding::TrimAscii(l);
    if (line.empty()) continue;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      body += line;
      continue;
    }
    // Base64 has no colon, so a colon marks a header, and headers must come before the body. The
    // first non-empty Subject wins; other headers are skipped.
    if (!body.empty()) return Fail("invalid ssh2 public key");
    if (subject.empty() && encoding::AsciiEqualsIgnoreCase(line.substr(0, colon), "subject")) {
      subject = std::string(encoding::TrimAscii(line.substr(colon + 1)));
    }
  }

  auto blob = decodeBase64Body(body);
  if (!blob) return Fail(blob.error());
  return DecodePublicKey(*blob, std::move(id), std::move(group_id),
                         comment.empty() ? std::move(subject) : std::move(comment));
}

}  // namespace kovra::secsh
