/*
 * Runs the client side of an OAuth authorization-code flow with PKCE and keeps the resulting
 * tokens in memory. Authorize obtains a redirect location and remembers the state sent with it;
 * Login takes the login token from that location, posts the credentials and, possibly after
 * challenge rounds through LoginChallengeResponse, exchanges the returned code in tokenLocked.
 * From then on bearerTokenLocked hands out the access token and renews it shortly before it
 * expires. The session fields are guarded by mu_, and methods ending in Locked expect the caller
 * to hold it. The authorize, login and logout requests run without the lock, while the token
 * endpoint is called with it held.
 */
#include "secsh/agent/clients/oauth_client.h"

#include <algorithm>
#include <cctype>
#include <array>
#include <limits>
#include <map>
#include <tuple>

#include <boost/url.hpp>
#include <fmt/format.h>

#include "authorizer/errors.h"
#include "crypto/random.h"
#include "encoding/ascii.h"
#include "encoding/base64.h"
#include "encoding/url_escape.h"
#include "pkce/pkce.h"
#include "utils/logging/logger.h"
#include "utils/logging/std_log.h"
#include "utils/model/json_codec.h"
#include "utils/model/login.h"
#include "utils/model/time.h"
#include "utils/model/uuid.h"
#include "utils/response/error_response.h"

namespace kovra::agent::clients {

namespace {

constexpr std::string_view kAuthPath = "/auth/api/v1";
constexpr std::chrono::seconds kExpiryMargin{60};
// Upper bound for "expires_in": keeps now + expires_in inside the clock's range
// whatever the server sends (ten years is far beyond any real token).
constexpr int64_t kMaxExpiresIn = int64_t{10} * 366 * 24 * 3600;

const Error& errNoChallenge() {
  static const Error err = Error::New("No challenge");
  return err;
}

namespace json = model::json;
using LoginRequestRecord = model::LoginRequest;
using LoginResponseRecord = model::LoginResponse;
using AccessTokenResponseRecord = model::AccessTokenResponse;
using OAuthErrorResponse = response::ErrorResponse;

// Query and form values, encoded in key order with form escaping (a space
// becomes "+").
class FormValues {
 public:
  // Equal keys may be added more than once; the multimap keeps them all, in the order they were
  // added.
  void Add(std::string key, std::string value) { values_.emplace(std::move(key), std::move(value)); }
  std::string Encode() const {
    std::string out;
    for (const auto& [k, v] : values_) {
      // The separator goes before each pair but the first, so scope "read write" followed by state
      // "x" gives "scope=read+write&state=x".
      if (!out.empty()) out += '&';
      out += encoding::QueryEscape(k);
      out += '=';
      out += encoding::QueryEscape(v);
    }
    return out;
  }
  // The values can hold codes, verifiers and refresh tokens, so they are overwritten before their
  // memory is released. Keys are const inside the map and are only fixed parameter names here.
  ~FormValues() {
    for (auto& [k, v] : values_) std::fill(v.begin(), v.end(), '\0');
  }

 private:
  std::multimap<std::string, std::string> values_;
};

bool isJson(const http::HttpResponse& response) {
  // A prefix match, so that a value with parameters such as "application/json; charset=utf-8" is
  // accepted too.
  return response.headers.Get("Content-Type").starts_with("application/json");
}

std::string describeTime(std::chrono::system_clock::time_point tp) {
  return model::Time::FromSysTime(tp).String();
}

// How a failed step is shown to the user (filterError).
enum class FailKind {
  kServer,     // an answer of the server: shown as it is
  kTransport,  // a request error of the HTTP layer: shown as its cause
  kInternal,   // malformed answer or encoding failure: a general message
};

// Pairs an error with the place it came from, so that the code that makes the request need not
// decide how much of the failure the user gets to see. filterError makes that decision from the
// kind.
struct StepError {
  Error err;
  FailKind kind;
};

template <class T>
using StepResult = std::expected<T, StepError>;

std::unexpected<StepError> serverFail(Error err) { return std::unexpected(StepError{std::move(err), FailKind::kServer}); }
std::unexpected<StepError> internalFail(Error err) {
  return std::unexpected(StepError{std::move(err), FailKind::kInternal});
}
std::unexpected<StepError> transportFail(Error err) {
  return std::unexpected(StepError{std::move(err), FailKind::kTransport});
}

// filterError: internal failures become `message`; a request error of the
// HTTP layer becomes its cause; anything else passes unchanged.
Error filterError(const StepError& e, std::string_view message) {
  switch (e.kind) {
    case FailKind::kInternal:
      return Error::New(std::string(message));
    case FailKind::kTransport:
      // Falls back to the error itself when it wraps no cause, so a transport failure never ends
      // up without a message.
      return e.err.Inner() ? *e.err.Inner() : e.err;
    case FailKind::kServer:
      break;
  }
  return e.err;
}

// The error of a 400 answer: the OAuth error body when it decodes, else
// `statusMessage`.
Error decodeErrorResponse(const http::HttpResponse& response, const std::string& status_message) {
  std::string content_type = response.headers.Get("Content-Type");
  if (!content_type.starts_with("application/json")) {
    stdlog::Printf("Not decoding error response of type: {}\n", content_type);
    return Error::New(status_message);
  }
  auto decoded = model::json::FromJson<OAuthErrorResponse>(response.body);
  if (!decoded) {
    stdlog::Printf("Error decoding error response: {}\n", decoded.error().Message());
    return Error::New(status_message);
  }
  // The code word is turned into readable text and the description, if there is one, is appended:
  // "invalid_grant" with the description "code expired" becomes "Invalid grant: code expired".
  const std::string& word = decoded->Error;
  std::string message;
  if (word == "invalid_scope") {
    message = "Invalid scope";
  } else if (word == "invalid_grant") {
    message = "Invalid grant";
  } else if (word == "invalid_client") {
    message = "Invalid OAUTH client";
  } else if (word == "invalid_request") {
    message = "Invalid request";
  } else if (word == "unauthorized_client") {
    message = "Unauthorized OAUTH client";
  } else if (word == "unsupported_grant_type") {
    message = "Unsupported grant type";
  } else {
    message = "Unknown error: " + word;
  }
  if (!decoded->ErrorDescription.empty()) message += ": " + decoded->ErrorDescription;
  return Error::New(std::move(message));
}

// "http status %d", or for 400 the decoded OAuth error.
Error statusError(const http::HttpResponse& response) {
  // This text is also the fallback for a 400 answer whose body is not JSON or does not decode, so
  // the caller gets at least the status.
  std::string message = fmt::format("http status {}", response.status);
  if (response.status == 400) return decodeErrorResponse(response, message);
  return Error::New(std::move(message));
}

// 16 random bytes shaped as a version-4 UUID, URL-safe Base64 without
// padding.
std::string stateText(const std::array<uint8_t, 16>& bytes) {
  // Sixteen bytes are 128 bits, which at 6 bits a character give 22 characters.
  return encoding::EncodeBase64(std::span<const uint8_t>(bytes), encoding::Base64::kRawUrl);
}

// Splits on runs of whitespace and yields no empty fields: " read  write " gives "read" and
// "write", and an empty or blank text gives an empty vector.
std::vector<std::string> splitFields(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    // With trailing whitespace the last round finds no field and start equals i; without this test
    // an empty string would be added.
    if (i > start) out.emplace_back(text.substr(start, i - start));
  }
  return out;
}

template <class T>
void wipe(T& text) {
  // The overwrite has to come before clear(), which resets the length but need not touch the
  // characters. The text is empty afterwards, so wiping it again does no harm.
  std::fill(text.begin(), text.end(), '\0');
  text.clear();
}

}  // namespace

struct AgentOAUTHClient::AccessToken {
  std::string token;
  std::string tokenType;
  std::string refreshToken;
  // An absolute time on the client's own clock, computed from the relative lifetime in the
  // server's answer at the moment that answer is processed.
  Clock::time_point expires;
  // How long before expires a renewal becomes due. bearerTokenLocked and GetBearerTokenRefreshIn
  // both use it and have to agree, or a caller that waits the reported time would come back too
  // early to trigger the renewal.
  std::chrono::seconds expiryMargin{kExpiryMargin};
  std::vector<std::string> scope;

  ~AccessToken() {
    wipe(token);
    wipe(refreshToken);
  }
};

// What has to survive between two rounds of a login. Its presence is also the sign that a login
// has been started: LoginChallengeResponse refuses to run without it.
struct AgentOAUTHClient::LoginRequest {
  std::string ChallengeResponse;
  std::string LoginToken;

  ~LoginRequest() { wipe(ChallengeResponse); }
};

// A question from the server that still waits for an answer. Its LoginToken belongs to this round
// and is moved into the login request, so that the next answer is sent with it.
struct AgentOAUTHClient::PendingChallenge {
  std::string Instruction;
  std::string Challenge;
  bool Echo = false;
  std::string LoginToken;
};

AgentOAUTHClient::AgentOAUTHClient(std::shared_ptr<http::AgentHttpsClient> https_client, std::string client_id,
                                   std::string client_secret, std::string redirect_uri,
                                   std::string pkce_challenge_method)
    : https_client_(std::move(https_client)),
      client_id_(std::move(client_id)),
      client_secret_(std::move(client_secret)),
      redirect_uri_(std::move(redirect_uri)),
      pkce_challenge_method_(std::move(pkce_challenge_method)) {}

AgentOAUTHClient::~AgentOAUTHClient() = default;

AgentOAUTHClient::Clock::time_point AgentOAUTHClient::now() const {
  // Reads clock_, which SetClockForTesting may replace, so callers hold mu_. All time comparisons
  // go through here and thus follow an injected clock.
  return clock_ ? clock_() : Clock::now();
}

void AgentOAUTHClient::SetClockForTesting(std::function<Clock::time_point()> now) {
  std::lock_guard lock(mu_);
  clock_ = std::move(now);
}

void AgentOAUTHClient::SetStateSourceForTesting(std::function<Result<std::array<uint8_t, 16>>()> source) {
  std::lock_guard lock(mu_);
  state_source_ = std::move(source);
}

// Drops tokens, state and any login in progress; the caller must hold mu_. The PKCE verifier and
// challenge are left alone, so callers that end or restart an authorization deal with them
// separately.
void AgentOAUTHClient::forgetSessionLocked() {
  token_.reset();
  wipe(state_);
  login_request_.reset();
  login_challenge_.reset();
}

std::string AgentOAUTHClient::String() const {
  std::lock_guard lock(mu_);
  // Meant for display: the client secret, the PKCE verifier and the tokens are left out on purpose
  // of the format, and a null HTTPS client prints as an empty URL.
  return fmt::format("https_client: '{}' client_id: '{}' redirect_uri: '{}' pkce_challenge: '{}' "
                     "pkce_challenge_method: '{}'",
                     https_client_ ? https_client_->GetBaseURL() : std::string(), client_id_, redirect_uri_,
                     pkce_challenge_, pkce_challenge_method_);
}

// ---- authorize ---------------------------------------------------------

Result<std::string> AgentOAUTHClient::Authorize(const std::vector<std::string>& scopes) {
  std::string state;
  std::string challenge;
  {
    // The lock covers the reset and the new PKCE pair and is released before the request, so a
    // slow server does not block other callers. The challenge and state are therefore carried on
    // in local copies.
    std::lock_guard lock(mu_);
    // Starting an authorization discards the previous session at once, access and refresh token
    // included, even if the new attempt fails later.
    forgetSessionLocked();
    wipe(pkce_verifier_);
    pkce_challenge_.clear();
    auto pkce = pkce::Generate(pkce_challenge_method_);
    if (!pkce) {
      logging::Errorf("Error generating pkce: {}", pkce.error().Message());
      return Fail("Internal error");
    }
    pkce_verifier_ = std::move(pkce->verifier);
    pkce_challenge_ = pkce->challenge;
    challenge = pkce_challenge_;
    // Without random bytes there is no state that ties the answer to this
    // request: refuse rather than go on with an empty one.
    auto bytes = state_source_ ? state_source_() : model::UUIDv4Bytes();
    if (!bytes) {
      logging::Errorf("Error generating OAUTH state: {}", bytes.error().Message());
      // Without a state the fresh PKCE pair is of no use, so it is dropped as well and no
      // half-prepared authorization remains.
      wipe(pkce_verifier_);
      pkce_challenge_.clear();
      return Fail("Internal error");
    }
    state = stateText(*bytes);
  }

  FormValues query;
  query.Add("client_id", client_id_);
  query.Add("code_challenge", challenge);
  query.Add("code_challenge_method", pkce_challenge_method_);
  query.Add("redirect_uri", redirect_uri_);
  query.Add("response_type", "code");
  // With no scopes the parameter is left out altogether instead of being sent empty; Login relies
  // on this when it passes an empty list.
  if (!scopes.empty()) {
    std::string joined;
    // Scopes are joined by single spaces, {"read", "write"} giving "read write"; form escaping
    // then turns the space into "+".
    for (const auto& s : scopes) joined += (joined.empty() ? "" : " ") + s;
    query.Add("scope", joined);
  }
  query.Add("state", state);
  query.Add("user_agent", "kovra-agent");

  http::HttpRequest request;
  request.method = "GET";
  request.url = https_client_->GetBaseURL() + std::string(kAuthPath) + "/oauth/authorize?" + query.Encode();
  if (!https_client_->GetUserAgent().empty()) request.headers.Set("User-Agent", https_client_->GetUserAgent());

  // The redirect is itself the answer wanted here. If it were followed, the Location value the
  // caller needs would be lost.
  auto response = https_client_->HttpsClientNoRedirect().Do(request);
  if (!response) {
    stdlog::Printf("Authorization error: {}\n", response.error().Message());
    return std::unexpected(filterError(StepError{response.error(), FailKind::kTransport}, "OAUTH error"));
  }
  Error failure = Error::New("");
  if (response->status == 307) {
    std::string location = response->Location();
    if (!location.empty()) {
      std::lock_guard lock(mu_);
      // The state is kept only once the server has answered with a location. After any other
      // outcome state_ stays empty and tokenLocked turns down whatever code is presented.
      state_ = state;
      return location;
    }
    failure = Error::New("redirect URL missing from authorization response");
  } else {
    failure = Error::New(fmt::format("unexpected authorize response http status {}", response->status));
    // The message built above serves as the fallback text when the 400 body holds no readable
    // OAuth error.
    if (response->status == 400) failure = decodeErrorResponse(*response, failure.Message());
  }
  stdlog::Printf("Authorization error: {}", failure.Message());
  return std::unexpected(failure);
}

// ---- login -------------------------------------------------------------

struct AgentOAUTHClient::LoginAnswer {
  std::string code;
  std::string state;
  std::optional<PendingChallenge> challenge;

  // No code means the server asks for one more answer.
  static LoginAnswer Of(const LoginResponseRecord& record) {
    LoginAnswer answer{record.Code, record.State, std::nullopt};
    if (answer.code.empty()) {
      // Dereferencing MFAChallenge relies on sendLogin, which rejects an answer that has neither a
      // code nor a challenge. A record from elsewhere must meet the same condition before it is
      // passed in.
      answer.challenge = PendingChallenge{record.MFAChallenge->Instruction, record.MFAChallenge->Challenge,
                                          record.MFAChallenge->Echo, record.Token};
    }
    return answer;
  }
};

namespace {

// One POST to the login endpoint and the judgement of its answer.
StepResult<LoginResponseRecord> sendLogin(const http::AgentHttpsClient& https, const std::string& login_token,
                                          std::string_view username, std::string_view password,
                                          std::string_view answer) {
  LoginRequestRecord body;
  // A destructor does the wiping so that each of the early returns below clears the password and
  // the challenge answer.
  struct Wiper {
    LoginRequestRecord& r;
    ~Wiper() {
      wipe(r.Password);
      wipe(r.ChallengeResponse);
    }
  } wiper{body};
  body.Username = username;
  body.Password = password;
  body.Token = login_token;
  body.ChallengeResponse = answer;

  http::HttpRequest request;
  request.method = "POST";
  request.url = https.GetBaseURL() + std::string(kAuthPath) + "/login";
  request.headers.Set("Content-Type", "application/json");
  if (!https.GetUserAgent().empty()) request.headers.Set("User-Agent", https.GetUserAgent());
  request.body = json::ToJson(body);

  auto response = https.HttpsClientNoRedirect().Do(request);
  // The serialized body is a second copy of the credentials. It is overwritten straight after
  // sending, before the result is examined, so that success and failure are treated alike.
  std::fill(request.body.begin(), request.body.end(), '\0');
  if (!response) {
    stdlog::Printf("Login error: {}\n", response.error().Message());
    return transportFail(response.error());
  }
  if (response->status != 200) {
    Error err = statusError(*response);
    stdlog::Printf("Login error: {}", err.Message());
    return serverFail(err);
  }
  if (!isJson(*response)) {
    return serverFail(
        Error::New(fmt::format("unexpected login response content-type {}", response->headers.Get("Content-Type"))));
  }
  auto decoded = json::FromJson<LoginResponseRecord>(response->body);
  if (!decoded) {
    stdlog::Printf("Error decoding login response: {}", decoded.error().Message());
    return internalFail(decoded.error());
  }
  // Past this check a record has a code or a challenge, the condition LoginAnswer::Of depends on.
  if (decoded->Code.empty() && !decoded->MFAChallenge) {
    // A token together with a redirect URI, but no code or challenge, means that the login can
    // only go on in a browser. This is reported as a server failure so that filterError passes the
    // text through to the user.
    if (!decoded->Token.empty() && !decoded->RedirectURI.empty()) {
      return serverFail(Error::New("Failed: Login through web UI is required"));
    }
    Error err = Error::New("Login response does not contain authorization code, challenge, token or redirect uri");
    stdlog::Printf("Login error: {}", err.Message());
    return internalFail(err);
  }
  return std::move(*decoded);
}

// The one "token" query value of a redirect location.
std::optional<std::string> loginTokenOf(std::string_view location) {
  auto url = boost::urls::parse_uri_reference(location);
  if (!url) return std::nullopt;
  std::optional<std::string> token;
  int count = 0;
  for (auto param : url->params()) {
    if (param.key != "token") continue;
    ++count;
    // A bare "token" without "=" still counts as present and yields an empty string, not nullopt.
    token = param.has_value ? std::string(param.value) : std::string();
  }
  if (count != 1) {
    stdlog::Printf("Login failed: {}", "no login token");
    return std::nullopt;
  }
  return token;
}

}  // namespace

kovra::Status AgentOAUTHClient::Login(std::string_view username, std::string_view password) {
  // Always begins with a fresh authorization, which clears the old session and creates the state
  // and verifier that the final code exchange will need. No scopes are requested.
  auto location = Authorize({});
  if (!location) return Fail("Login failed", location.error());
  auto login_token = loginTokenOf(*location);
  if (!login_token) return Fail("Login failed: OAUTH error");
  {
    std::lock_guard lock(mu_);
    // Stored before the credentials are sent, so that a challenge in the answer finds a login to
    // continue.
    login_request_ = std::make_unique<LoginRequest>();
    login_request_->LoginToken = *login_token;
  }
  auto answer = sendLogin(*https_client_, *login_token, username, password, "");
  if (!answer) return std::unexpected(filterError(answer.error(), "Login failed: OAUTH error"));
  return handleLoginAnswer(LoginAnswer::Of(*answer));
}

kovra::Status AgentOAUTHClient::LoginChallengeResponse(std::string_view response) {
  std::string login_token;
  {
    std::lock_guard lock(mu_);
    // Without an earlier Login, or after the session was forgotten by an exchange or a logout,
    // there is no login token to answer with.
    if (!login_request_) return Fail("Login failed: invalid login state");
    // The challenge counts as used once an answer is submitted, so LoginChallenge reports "No
    // challenge" until the server poses another. The login request itself stays, so a failed send
    // does not end the login.
    login_challenge_.reset();
    login_request_->ChallengeResponse = response;
    login_token = login_request_->LoginToken;
  }
  auto answer = sendLogin(*https_client_, login_token, "", "", response);
  if (!answer) return std::unexpected(filterError(answer.error(), "Login failed: OAUTH error"));
  return handleLoginAnswer(LoginAnswer::Of(*answer));
}

kovra::Status AgentOAUTHClient::handleLoginAnswer(const LoginAnswer& answer) {
  std::lock_guard lock(mu_);
  // A challenge leaves state_ and the PKCE verifier untouched, because the code that arrives after
  // a later round is still exchanged with them.
  if (answer.challenge) {
    // mu_ was free during the request, so another call may have cleared the session in the
    // meantime; the request is then created anew.
    if (!login_request_) login_request_ = std::make_unique<LoginRequest>();
    wipe(login_request_->ChallengeResponse);
    login_request_->LoginToken = answer.challenge->LoginToken;
    login_challenge_ = std::make_unique<PendingChallenge>(*answer.challenge);
    // A further challenge is reported as an error with a value of its own. The caller is expected
    // to read LoginChallenge, answer through LoginChallengeResponse, and repeat while this error
    // comes back.
    return Fail(authorizer::ErrChallengeResponseRequired());
  }
  // Calls the Locked variant because mu_ is already held; Token would try to lock it a second
  // time.
  if (auto exchanged = tokenLocked(answer.code, answer.state); !exchanged) {
    stdlog::Printf("Login failed: {}", exchanged.error().Message());
    return Fail("OAUTH error");
  }
  return {};
}

Result<authorizer::LoginChallengeInfo> AgentOAUTHClient::LoginChallenge() {
  std::lock_guard lock(mu_);
  // Reading the challenge does not consume it, so it can be fetched repeatedly until an answer is
  // submitted.
  if (!login_challenge_) return Fail(errNoChallenge());
  return authorizer::LoginChallengeInfo{login_challenge_->Instruction, login_challenge_->Challenge,
                                        login_challenge_->Echo};
}

// ---- tokens ------------------------------------------------------------

namespace {

// Decodes a 200 answer of the token endpoint.
Result<AccessTokenResponseRecord> decodeTokenAnswer(const http::HttpResponse& response) {
  auto decoded = json::FromJson<AccessTokenResponseRecord>(response.body);
  if (!decoded) return std::unexpected(decoded.error());
  // A missing token or a lifetime of zero or less is refused, so the expiry computed from this
  // answer lies after the current time.
  if (decoded->AccessToken.empty() || decoded->ExpiresIn <= 0) return Fail("Invalid access token");
  // Clamps instead of failing: a lifetime of 400000000 seconds becomes 316224000, and 3600 stays
  // as it is.
  decoded->ExpiresIn = std::min(decoded->ExpiresIn, kMaxExpiresIn);
  return decoded;
}

// The POST to the token endpoint, for the authorization-code and the refresh
// grant alike. With `basicAuth` the client authenticates with its id and
// secret in an Authorization header.
http::HttpRequest tokenRequest(const http::AgentHttpsClient& https, const FormValues& form, bool basic_auth,
                               const std::string& client_id, const std::string& client_secret) {
  http::HttpRequest request;
  request.method = "POST";
  request.url = https.GetBaseURL() + std::string(kAuthPath) + "/oauth/token";
  request.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  if (basic_auth) {
    request.headers.Set("Authorization",
                        "Basic " + encoding::EncodeBase64(client_id + ":" + client_secret, encoding::Base64::kStd));
  }
  if (!https.GetUserAgent().empty()) request.headers.Set("User-Agent", https.GetUserAgent());
  request.body = form.Encode();
  return request;
}

}  // namespace

kovra::Status AgentOAUTHClient::Token(std::string_view code, std::string_view state) {
  std::lock_guard lock(mu_);
  return tokenLocked(code, state);
}

kovra::Status AgentOAUTHClient::tokenLocked(std::string_view code, std::string_view state) {
  // State and verifier are taken out before any check, so each pair serves one attempt only.
  // Whatever the outcome, the old session is gone, and repeating the call with the same code and
  // state fails the state check.
  std::string kept_state = std::move(state_);
  std::string verifier = std::move(pkce_verifier_);
  forgetSessionLocked();
  wipe(pkce_verifier_);
  struct Wiper {
    std::string& s;
    ~Wiper() { wipe(s); }
  } wiper{verifier};

  if (code.empty()) return Fail("authorization code missing");
  // An empty state matches nothing, not even an empty kept one (no
  // authorization was started).
  if (state.empty() || state != kept_state) {
    Error err = Error::New("invalid OAUTH state");
    stdlog::Printf("Token request error: {}", err.Message());
    return std::unexpected(err);
  }

  FormValues form;
  // A client without a secret names itself in the form; with a secret, its id travels in the Basic
  // header that tokenRequest adds.
  if (client_secret_.empty()) form.Add("client_id", client_id_);
  form.Add("code", std::string(code));
  // Lets the server check that whoever redeems the code also sent the matching code_challenge to
  // the authorize endpoint.
  form.Add("code_verifier", verifier);
  form.Add("grant_type", "authorization_code");
  form.Add("redirect_uri", redirect_uri_);

  http::HttpRequest request = tokenRequest(*https_client_, form, !client_secret_.empty(), client_id_, client_secret_);

  // A redirect is not followed: the code and its verifier go to the token
  // endpoint and nowhere else.
  auto response = https_client_->HttpsClientNoRedirect().Do(request);
  wipe(request.body);
  if (!response) {
    stdlog::Printf("Token request error: {}", response.error().Message());
    return std::unexpected(response.error());
  }
  if (response->status != 200) {
    Error err = statusError(*response);
    stdlog::Printf("Token request error: {}", err.Message());
    return std::unexpected(err);
  }
  if (!isJson(*response)) {
    Error err = Error::New(
        fmt::format("unexpected token response content-type {}", response->headers.Get("Content-Type")));
    stdlog::Printf("Token request error: {}", err.Message());
    return std::unexpected(err);
  }
  auto answer = decodeTokenAnswer(*response);
  // The raw body contains the tokens in clear. It is wiped before the decoding result is looked
  // at, so the failure path is covered as well.
  wipe(response->body);
  if (!answer) {
    stdlog::Printf("Error decoding access token response: {}", answer.error().Message());
    return std::unexpected(answer.error());
  }
  auto token = std::make_unique<AccessToken>();
  token->token = std::move(answer->AccessToken);
  token->tokenType = answer->TokenType;
  token->refreshToken = std::move(answer->RefreshToken);
  token->expires = now() + std::chrono::seconds(answer->ExpiresIn);
  token->scope = splitFields(answer->Scope);
  stdlog::Printf("Access token granted: token expires {}\n", describeTime(token->expires));
  // The token is published only when completely filled in; each earlier return leaves token_
  // empty.
  token_ = std::move(token);
  return {};
}

// Requires mu_ and a non-null token_, which bearerTokenLocked checks first. Nothing in token_ is
// changed until the answer has been fully accepted, so a failed refresh leaves the present token
// usable for as long as it lasts.
kovra::Status AgentOAUTHClient::refreshLocked() {
  FormValues form;
  form.Add("client_id", client_id_);
  form.Add("grant_type", "refresh_token");
  form.Add("refresh_token", token_->refreshToken);
  form.Add("user_agent", "kovra-agent");

  http::HttpRequest request = tokenRequest(*https_client_, form, /*basicAuth=*/true, client_id_, client_secret_);

  // Not followed either: the refresh token goes to the token endpoint only.
  auto response = https_client_->HttpsClientNoRedirect().Do(request);
  wipe(request.body);
  if (!response) {
    stdlog::Printf("Access token refresh error: {}\n", response.error().Message());
    return std::unexpected(response.error());
  }
  if (response->status != 200) return std::unexpected(statusError(*response));
  if (!isJson(*response)) {
    return Fail(fmt::format("unexpected token refresh response content-type {}",
                            response->headers.Get("Content-Type")));
  }
  auto answer = decodeTokenAnswer(*response);
  wipe(response->body);
  if (!answer) return std::unexpected(answer.error());
  wipe(token_->token);
  token_->token = std::move(answer->AccessToken);
  token_->tokenType = answer->TokenType;
  token_->expires = now() + std::chrono::seconds(answer->ExpiresIn);
  // The server may leave the refresh token out of its answer, in which case the old one stays in
  // use. Overwriting it with an empty value would rule out any later renewal.
  if (!answer->RefreshToken.empty()) {
    wipe(token_->refreshToken);
    token_->refreshToken = std::move(answer->RefreshToken);
  }
  stdlog::Printf("Access token refreshed: token expires {}\n", describeTime(token_->expires));
  return {};
}

namespace {

bool isBearer(std::string_view type) {
  return encoding::AsciiEqualsIgnoreCase(type, "bearer");
}

}  // namespace

Result<std::string> AgentOAUTHClient::bearerTokenLocked() {
  if (!token_ || !isBearer(token_->tokenType)) return Fail(authorizer::ErrNoAccessToken());
  // With the 60-second margin, a token expiring at 13:00:00 is renewed on the first request after
  // 12:59:00. A token without a refresh token is never renewed here.
  if (!token_->refreshToken.empty() && now() + token_->expiryMargin > token_->expires) {
    if (auto refreshed = refreshLocked(); !refreshed) {
      // The failure is only logged, because inside the margin the current token may still be valid
      // for up to a minute. Callers that need to know about expiry use Status.
      stdlog::Printf("Access token refresh failed: {}\n", refreshed.error().Message());
    }
  }
  if (now() > token_->expires) {
    stdlog::Printf("Warning: Access token has expired {}\n", describeTime(token_->expires));
  }
  return token_->token;
}

Result<std::string> AgentOAUTHClient::GetBearerToken() {
  std::lock_guard lock(mu_);
  return bearerTokenLocked();
}

// More than a query: it goes through bearerTokenLocked and may therefore contact the server to
// renew the token.
kovra::Status AgentOAUTHClient::Status() {
  std::lock_guard lock(mu_);
  auto token = bearerTokenLocked();
  if (!token) return std::unexpected(token.error());
  wipe(*token);
  // Needed in addition to the call above, which succeeds even with an expired token. token_ is
  // certain to be set here, since that call succeeded and mu_ has been held throughout.
  if (now() > token_->expires) return Fail(authorizer::ErrAccessTokenExpired());
  return {};
}

Result<std::chrono::milliseconds> AgentOAUTHClient::GetBearerTokenRefreshIn() {
  std::lock_guard lock(mu_);
  if (!token_ || !isBearer(token_->tokenType)) return Fail(authorizer::ErrNoAccessToken());
  auto left = token_->expires - token_->expiryMargin - now();
  // Zero means that a renewal is due now; this method does not start one. With 300 seconds of life
  // left the result is 240000 ms, with 30 seconds left it is 0.
  if (left < Clock::duration::zero()) return std::chrono::milliseconds(0);
  return std::chrono::duration_cast<std::chrono::milliseconds>(left);
}

Result<std::vector<std::string>> AgentOAUTHClient::GetGrantedScopes() {
  std::lock_guard lock(mu_);
  if (!token_ || !isBearer(token_->tokenType)) return Fail(authorizer::ErrNoAccessToken());
  return token_->scope;
}

std::string AgentOAUTHClient::GetRefreshToken() {
  std::lock_guard lock(mu_);
  return token_ ? token_->refreshToken : std::string();
}

void AgentOAUTHClient::SetRefreshToken(std::string refresh_token) {
  std::lock_guard lock(mu_);
  if (!token_) {
    token_ = std::make_unique<AccessToken>();
    token_->tokenType = "Bearer";
    // The new entry holds no access token yet. Setting its expiry to the current time puts it
    // inside the margin, so the next request for a bearer token goes through a refresh with the
    // given token.
    token_->expires = now();
  }
  wipe(token_->refreshToken);
  token_->refreshToken = std::move(refresh_token);
}

// ---- logout ------------------------------------------------------------

kovra::Status AgentOAUTHClient::Logout() {
  (void)LogoutWithStatus();
  return {};
}

Result<int> AgentOAUTHClient::LogoutWithStatus() {
  // The bearer token is fetched (and renewed when due) under the lock; the
  // logout call itself runs without it.
  Result<int> result = Fail(authorizer::ErrNoAccessToken());
  auto token = GetBearerToken();
  if (!token) {
    result = std::unexpected(token.error());
  } else {
    http::HttpRequest request;
    request.method = "POST";
    request.url = https_client_->GetBaseURL() + std::string(kAuthPath) + "/logout";
    request.headers.Set("Authorization", "Bearer " + *token);
    wipe(*token);
    auto response = https_client_->HttpsClientNoRedirect().Do(request);
    if (!response) {
      stdlog::Printf("Logout error: {}\n", response.error().Message());
      result = std::unexpected(response.error());
    } else {
      if (response->status != 200) stdlog::Printf("Logout error: {}", statusError(*response).Message());
      // An HTTP status other than 200 is logged but still returned as a value. Errors are reserved
      // for a missing token or a request that got no answer.
      result = response->status;
    }
  }
  std::lock_guard lock(mu_);
  // Runs after the request, which needs the token, and on every path, so the client is logged out
  // locally even when the server could not be reached.
  forgetSessionLocked();
  wipe(pkce_verifier_);
  return result;
}

}  // namespace kovra::agent::clients
