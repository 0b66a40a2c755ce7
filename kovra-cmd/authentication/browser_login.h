// The browser half of kovra-cmd's login: a loopback HTTP server that
// receives the OAuth redirect ("/local-oauth-callback?code=...&state=...")
// from the user's browser, and the launch of that browser.
//
//   auto login = BrowserLogin::Listen();          // 127.0.0.1, a free port
//   oauth = new client with redirect URI (*login)->RedirectURI();
//   auto answer = (*login)->Login(browserCommand, authorizationURL);
//   oauth->Token(answer->code, answer->state);
//
// The server answers each callback with a small page ("Success" or
// "Failed") and shuts down a second after its first answer. Login waits for
// the first result: a callback, or "Login timeout" after 300 seconds.
//
// Ownership: a BrowserLogin owns its listener, its I/O thread and its timers;
// destroying it closes the listener and joins the thread. Login may be called
// once, from one thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"

namespace kovra::cmd {

inline constexpr std::string_view kCallbackPath = "/local-oauth-callback";

struct AuthorizationAnswer {
  std::string code;
  std::string state;
};

// A browser command split into words: blanks separate words except inside a
// pair of double or single quotes; the quote characters are dropped and also
// end a word; empty words are dropped.
std::vector<std::string> SplitCommandLine(std::string_view command);

// The program and arguments that open `url`: the browser command's words (or
// the system's default launcher when the command is empty or has no word),
// then the URL as the last argument.
std::vector<std::string> BrowserCommandLine(std::string_view browser, std::string_view url);

// The answer page of the callback with its title and message filled in.
std::string AnswerPage(std::string_view title, std::string_view message);

class BrowserLogin {
 public:
  // Listens on "127.0.0.1:0". Error: "failed to open local web server port: <cause>".
  static Result<std::unique_ptr<BrowserLogin>> Listen();
  ~BrowserLogin();
  BrowserLogin(const BrowserLogin&) = delete;
  BrowserLogin& operator=(const BrowserLogin&) = delete;

  // The listener's address in host:port form, e.g. "127.0.0.1:43117".
  std::string Address() const;
  // "http://<Address()>/local-oauth-callback".
  std::string RedirectURI() const;

  // Serves the callback, opens the browser at `authorizationURL` and waits for
  // the first result. Errors: "Received invalid parameters from browser" (a
  // callback without exactly one "code" and one "state"), "Login timeout".
  Result<AuthorizationAnswer> Login(std::string_view browser, std::string_view authorization_url);

  // Test seam: shorter login and header-read time-outs (300 s and 15 s).
  void SetTimeoutsForTesting(std::chrono::milliseconds login, std::chrono::milliseconds header);

 private:
  struct Impl;
  explicit BrowserLogin(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kovra::cmd
