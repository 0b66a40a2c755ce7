/*
 * Turns agent messages into length-prefixed frames and back. ReadMessage takes one frame off a
 * byte stream into the caller's buffer and returns a reader that starts at the type byte; the
 * caller consumes that byte, picks the message by it and passes the same reader to the matching
 * Decode. Encode goes the other way through FrameWriter and returns a whole frame, length
 * included. Each Decode and Encode pair must keep the same field order, since nothing on the wire
 * names a field. Decoders stop at the first read that fails and return its error, and apart from
 * FlaggedNamesReply they leave surplus bytes after their last field unreported.
 */
#include "secsh/agent/messages.h"

namespace kovra::agent {
namespace {

// Fills `out` completely from the stream; false with `got` bytes when the
// stream ended first.
Result<bool> readFull(const ReadFunction& read, std::span<uint8_t> out, size_t& got) {
  // Reset before the first read, so that the count is right even when a read fails: ReadMessage
  // uses it to tell an end between frames from a cut header.
  got = 0;
  while (got < out.size()) {
    Result<size_t> n = read(out.subspan(got));
    if (!n) return std::unexpected(n.error());
    // A read of zero bytes means the end of the stream; going on would loop forever.
    if (*n == 0) return false;
    got += *n;
  }
  return true;
}

// Builds a frame in place: the length slot and type first, the payload after,
// the length filled in by Finish.
class FrameWriter {
 public:
  // The extra 5 bytes are the four of the length slot and the one of the type, so callers size
  // only their payload. The reserve is an estimate, not a limit: several encoders keep the default
  // for texts of any length.
  explicit FrameWriter(uint8_t type, size_t reserve = 64) : w_(reserve + 5) {
    slot_ = w_.BeginString();
    w_.WriteU8(type);
  }
  secsh::Writer& payload() { return w_; }
  // The length covers the type byte and the payload but not its own four bytes, as ReadMessage
  // expects. Call it once, last: it takes the bytes out of the writer.
  std::vector<uint8_t> Finish() {
    w_.EndString(slot_);
    return w_.Take();
  }

 private:
  secsh::Writer w_;
  size_t slot_ = 0;
};

// Reads one text into each of `fields`, in order.
Status readTexts(secsh::Reader& r, std::initializer_list<std::string*> fields) {
  // On a failure the earlier fields are already filled, so callers drop the whole message rather
  // than use it in part.
  for (std::string* field : fields) {
    auto text = r.ReadText();
    if (!text) return std::unexpected(text.error());
    *field = std::move(*text);
  }
  return {};
}

}  // namespace

const Error& ErrMessageTooLong() {
  static const Error err = Error::New("Message too long");
  return err;
}

// The buffer's size is the largest message accepted, type byte included. The reader looks into
// that buffer, so the buffer must stay alive and unchanged until the message, and any view decoded
// from it, is done with.
Result<secsh::Reader> ReadMessage(std::span<uint8_t> buffer, const ReadFunction& read) {
  uint8_t header[4];
  size_t got = 0;
  Result<bool> complete = readFull(read, header, got);
  if (!complete || !*complete) {
    // With no header byte read, a failed read is reported as a plain end too; its own error is
    // kept only once part of the header has arrived.
    if (got == 0) return std::unexpected(secsh::ErrEOF());
    const Error cause = complete ? secsh::ErrUnexpectedEOF() : complete.error();
    return std::unexpected(Error::Wrap("Truncated header", cause));
  }
  // Big-endian: 00 00 01 02 gives 258. The bytes are widened to unsigned first, so that shifting
  // the top one by 24 cannot overflow a signed int.
  const int32_t length = static_cast<int32_t>((uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) |
                                              (uint32_t{header[2]} << 8) | uint32_t{header[3]});
  // A zero length, or one with the top bit set (FF FF FF FF is -1), yields an empty reader rather
  // than an error, and no body is read. Callers must expect a message without even a type byte.
  // Past this check the cast to size_t cannot wrap.
  if (length <= 0) return secsh::Reader();
  // The body is still unread in the stream here, so another ReadMessage on it would take body
  // bytes for a header.
  if (static_cast<size_t>(length) > buffer.size()) return std::unexpected(ErrMessageTooLong());
  const std::span<uint8_t> body = buffer.first(static_cast<size_t>(length));
  complete = readFull(read, body, got);
  if (!complete) return std::unexpected(complete.error());
  // A stream that ends inside the body cut a request short: unlike an end
  // between frames, the client is told.
  if (!*complete) return std::unexpected(secsh::ErrUnexpectedEOF());
  return secsh::Reader(secsh::ByteView(body));
}

// The payload goes in as it is, without a length of its own: three bytes make a frame of eight,
// with 4 in the length slot.
std::vector<uint8_t> MakeFrame(uint8_t type, std::span<const uint8_t> payload) {
  FrameWriter f(type, payload.size());
  f.payload().WriteRaw(payload);
  return f.Finish();
}

// Starts after the extension name, which Encode writes but this does not read; the caller must
// have consumed it. The three byte fields are views into the payload, not copies.
Result<SessionBindRequest> SessionBindRequest::Decode(secsh::Reader& payload) {
  SessionBindRequest request;
  for (secsh::ByteView* field : {&request.host_key, &request.session_id, &request.signature}) {
    auto view = payload.ReadStringView();
    if (!view) return std::unexpected(view.error());
    *field = *view;
  }
  auto forwarding = payload.ReadBool();
  if (!forwarding) return std::unexpected(forwarding.error());
  request.is_forwarding = *forwarding;
  return request;
}

std::vector<uint8_t> SessionBindRequest::Encode() const {
  FrameWriter f(kType, kSessionBindExtension.size() + host_key.size() + session_id.size() + signature.size() + 24);
  f.payload().WriteString(kSessionBindExtension);
  f.payload().WriteString(host_key);
  f.payload().WriteString(session_id);
  f.payload().WriteString(signature);
  f.payload().WriteBool(is_forwarding);
  return f.Finish();
}

Result<FailureReply> FailureReply::Decode(secsh::Reader& payload) {
  // A bare failure has no payload at all and is valid; it decodes to an empty text, which Encode
  // turns back into a frame of only the type.
  if (payload.Empty()) return FailureReply{};
  auto text = payload.ReadText();
  if (!text) return std::unexpected(text.error());
  return FailureReply{std::move(*text)};
}

std::vector<uint8_t> FailureReply::Encode() const {
  if (text.empty()) return MakeFrame(kType, {});
  FrameWriter f(kType, text.size() + 4);
  f.payload().WriteString(text);
  return f.Finish();
}

Result<SuccessReply> SuccessReply::Decode(secsh::Reader& payload) {
  auto text = payload.ReadText();
  if (!text) return std::unexpected(text.error());
  return SuccessReply{std::move(*text)};
}

// Unlike a failure, a success carries its text even when empty, because Decode reads it
// unconditionally.
std::vector<uint8_t> SuccessReply::Encode() const {
  FrameWriter f(kType, text.size() + 4);
  f.payload().WriteString(text);
  return f.Finish();
}

Result<IdentitiesAnswer> IdentitiesAnswer::Decode(secsh::Reader& payload) {
  auto count = payload.ReadU32();
  if (!count) return std::unexpected(count.error());
  IdentitiesAnswer answer;
  // The count comes from the peer, so nothing is reserved from it: a huge count over a short
  // payload ends at the first entry that cannot be read.
  for (uint32_t i = 0; i < *count; ++i) {
    IdentityEntry entry;
    auto blob = payload.ReadString();
    if (!blob) return std::unexpected(blob.error());
    auto comment = payload.ReadText();
    if (!comment) return std::unexpected(comment.error());
    answer.entries.push_back({std::move(*blob), std::move(*comment)});
  }
  return answer;
}

std::vector<uint8_t> IdentitiesAnswer::Encode() const {
  // Four bytes for the count, then two four-byte string lengths per entry: one entry with a
  // 51-byte blob and a 7-byte comment needs 4 + 8 + 58 = 70.
  size_t size = 4;
  for (const auto& entry : entries) size += 8 + entry.blob.size() + entry.comment.size();
  FrameWriter f(kType, size);
  f.payload().WriteU32(static_cast<uint32_t>(entries.size()));
  for (const auto& entry : entries) {
    f.payload().WriteString(entry.blob);
    f.payload().WriteString(entry.comment);
  }
  return f.Finish();
}

Result<SignRequest> SignRequest::Decode(secsh::Reader& payload) {
  auto blob = payload.ReadStringView();
  if (!blob) return std::unexpected(blob.error());
  auto data = payload.ReadStringView();
  if (!data) return std::unexpected(data.error());
  auto flags = payload.ReadU32();
  if (!flags) return std::unexpected(flags.error());
  // The key blob and the data stay views into the message buffer, so sign before the next message
  // is read into it.
  return SignRequest{*blob, *data, *flags};
}

std::vector<uint8_t> SignRequest::Encode() const {
  // The 12 is two string lengths and the flags, four bytes each.
  FrameWriter f(kType, key_blob.size() + data.size() + 12);
  f.payload().WriteString(key_blob);
  f.payload().WriteString(data);
  f.payload().WriteU32(flags);
  return f.Finish();
}

Result<SignResponse> SignResponse::Decode(secsh::Reader& payload) {
  auto signature = payload.ReadString();
  if (!signature) return std::unexpected(signature.error());
  return SignResponse{std::move(*signature)};
}

std::vector<uint8_t> SignResponse::Encode() const {
  FrameWriter f(kType, signature.size() + 4);
  f.payload().WriteString(signature);
  return f.Finish();
}

Result<IdentitiesForAccountRequest> IdentitiesForAccountRequest::Decode(secsh::Reader& payload) {
  IdentitiesForAccountRequest r;
  if (auto st = readTexts(payload, {&r.user_name, &r.user_name_source, &r.user_name_source_id,
                                    &r.target_user_name, &r.target_host_name});
      !st) {
    return std::unexpected(st.error());
  }
  return r;
}

std::vector<uint8_t> IdentitiesForAccountRequest::Encode() const {
  FrameWriter f(kType);
  // Same order as the list in Decode; all five are texts, so a swap would decode without an error
  // into the wrong fields.
  for (const std::string* field :
       {&user_name, &user_name_source, &user_name_source_id, &target_user_name, &target_host_name}) {
    f.payload().WriteString(*field);
  }
  return f.Finish();
}

Result<LoginRequest> LoginRequest::Decode(secsh::Reader& payload) {
  LoginRequest r;
  if (auto st = readTexts(payload, {&r.user_name, &r.password}); !st) return std::unexpected(st.error());
  return r;
}

std::vector<uint8_t> LoginRequest::Encode() const {
  FrameWriter f(kType, user_name.size() + password.size() + 8);
  f.payload().WriteString(user_name);
  f.payload().WriteString(password);
  return f.Finish();
}

Result<LoginChallengeRequest> LoginChallengeRequest::Decode(secsh::Reader& payload) {
  LoginChallengeRequest r;
  if (auto st = readTexts(payload, {&r.instruction, &r.challenge}); !st) return std::unexpected(st.error());
  auto echo = payload.ReadBool();
  if (!echo) return std::unexpected(echo.error());
  r.echo = *echo;
  return r;
}

std::vector<uint8_t> LoginChallengeRequest::Encode() const {
  FrameWriter f(kType, instruction.size() + challenge.size() + 9);
  f.payload().WriteString(instruction);
  f.payload().WriteString(challenge);
  f.payload().WriteBool(echo);
  return f.Finish();
}

template <uint8_t Type>
Result<FlaggedNamesReply<Type>> FlaggedNamesReply<Type>::Decode(secsh::Reader& payload) {
  FlaggedNamesReply reply;
  // The list has no count and runs to the end of the payload, so no field can follow it, and a
  // name without its flag is an error. An empty payload is an empty list.
  while (!payload.Empty()) {
    auto name = payload.ReadText();
    if (!name) return std::unexpected(name.error());
    auto flag = payload.ReadBool();
    if (!flag) return std::unexpected(flag.error());
    reply.names.push_back({std::move(*name), *flag});
  }
  return reply;
}

template <uint8_t Type>
std::vector<uint8_t> FlaggedNamesReply<Type>::Encode() const {
  FrameWriter f(kType);
  for (const auto& entry : names) {
    f.payload().WriteString(entry.name);
    f.payload().WriteBool(entry.selected);
  }
  return f.Finish();
}

// The template's members are defined in this file, so each message type that uses them needs its
// instantiation here or it will not link.
template struct FlaggedNamesReply<SSH2_AGENTC_ROLES_RESPONSE>;
template struct FlaggedNamesReply<SSH2_AGENTC_AWS_ROLES_RESPONSE>;

Result<TargetsResponse> TargetsResponse::Decode(secsh::Reader& payload) {
  auto hosts = payload.ReadU32();
  if (!hosts) return std::unexpected(hosts.error());
  TargetsResponse reply;
  // Counts nest: hosts, then each host's accounts, then each account's roles after its flag. An
  // entry is added only once complete, and a failure at any depth drops the whole reply.
  for (uint32_t h = 0; h < *hosts; ++h) {
    TargetHostEntry host;
    auto name = payload.ReadText();
    if (!name) return std::unexpected(name.error());
    host.name = std::move(*name);
    auto accounts = payload.ReadU32();
    if (!accounts) return std::unexpected(accounts.error());
    for (uint32_t a = 0; a < *accounts; ++a) {
      TargetAccount account;
      auto account_name = payload.ReadText();
      if (!account_name) return std::unexpected(account_name.error());
      account.name = std::move(*account_name);
      auto flag = payload.ReadBool();
      if (!flag) return std::unexpected(flag.error());
      account.selected = *flag;
      auto roles = payload.ReadU32();
      if (!roles) return std::unexpected(roles.error());
      for (uint32_t r = 0; r < *roles; ++r) {
        auto role = payload.ReadText();
        if (!role) return std::unexpected(role.error());
        account.roles.push_back(std::move(*role));
      }
      host.accounts.push_back(std::move(account));
    }
    reply.hosts.push_back(std::move(host));
  }
  return reply;
}

std::vector<uint8_t> TargetsResponse::Encode() const {
  FrameWriter f(kType);
  secsh::Writer& w = f.payload();
  w.WriteU32(static_cast<uint32_t>(hosts.size()));
  for (const auto& host : hosts) {
    w.WriteString(host.name);
    w.WriteU32(static_cast<uint32_t>(host.accounts.size()));
    for (const auto& account : host.accounts) {
      w.WriteString(account.name);
      w.WriteBool(account.selected);
      w.WriteU32(static_cast<uint32_t>(account.roles.size()));
      for (const auto& role : account.roles) w.WriteString(role);
    }
  }
  return f.Finish();
}

Result<StatusResponse> StatusResponse::Decode(secsh::Reader& payload) {
  StatusResponse reply;
  AgentStatus& s = reply.status;
  if (auto st = readTexts(payload, {&s.Server, &s.ServerVersion, &s.AgentVersion, &s.LoginStatus,
                                    &s.Username, &s.SelectedTarget, &s.SelectedRole});
      !st) {
    return std::unexpected(st.error());
  }
  // The last two texts may be missing, but only from the end: a payload of eight texts sets
  // SelectedAWSRole and leaves ConfigFileName empty. A text cut off midway is still an error.
  for (std::string* field : {&s.SelectedAWSRole, &s.ConfigFileName}) {
    if (payload.Empty()) break;
    auto text = payload.ReadText();
    if (!text) return std::unexpected(text.error());
    *field = std::move(*text);
  }
  return reply;
}

std::vector<uint8_t> StatusResponse::Encode() const {
  FrameWriter f(kType, 256);
  const AgentStatus& s = status;
  // All nine are written, empty or not, since a skipped one would shift those after it into the
  // wrong fields.
  for (const std::string* field : {&s.Server, &s.ServerVersion, &s.AgentVersion, &s.LoginStatus, &s.Username,
                                   &s.SelectedTarget, &s.SelectedRole, &s.SelectedAWSRole, &s.ConfigFileName}) {
    f.payload().WriteString(*field);
  }
  return f.Finish();
}

}  // namespace kovra::agent
