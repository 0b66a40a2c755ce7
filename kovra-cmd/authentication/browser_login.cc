/*
 * Runs a browser login by listening on a loopback port, starting the browser and waiting for it to
 * call back with a code and a state. Listen binds the port first, so that the redirect address is
 * known before the authorization URL is built. Login then starts an I/O thread that accepts
 * connections, answers them and pushes results into a small queue guarded by a mutex, while the
 * calling thread waits for the first one. A login timer pushes an error into the same queue, so
 * the wait ends even if the browser never calls.
 */
#include "kovra-cmd/authentication/browser_login.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url.hpp>
#include <fmt/format.h>

#include "kovra-cmd/platform.h"
#include "utils/hostport/hostport.h"
#include "utils/logging/std_log.h"

namespace kovra::cmd {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

constexpr std::chrono::seconds kLoginTimeout{300};
constexpr std::chrono::seconds kHeaderTimeout{15};
constexpr std::chrono::seconds kWriteTimeout{30};
constexpr std::chrono::seconds kShutdownDelay{1};
constexpr std::size_t kResultQueueCapacity = 2;

// The check mark: a green circle with a white tick, 50 x 50.
constexpr std::string_view kPageTemplate = R"(<!DOCTYPE html>
<html>
<head>
<meta charset="utf-8">
<title>%TITLE%</title>
<style>
html, body { height: 100%; margin: 0; }
body { display: flex; align-items: center; justify-content: center; font-family: sans-serif; }
.box { display: flex; align-items: center; background: #eee; padding: 24px 32px; border-radius: 6px; }
.box svg { flex: none; margin-right: 24px; }
.box h1 { margin: 0 0 8px 0; font-size: 24px; }
.box p { margin: 4px 0; }
</style>
</head>
<body>
<div class="box">
<svg xmlns="http://www.w3.org/2000/svg" width="50" height="50" viewBox="0 0 50 50">
<circle cx="25" cy="25" r="25" fill="#25ae88"/>
<polyline points="38,15 22,33 12,24" fill="none" stroke="#ffffff" stroke-width="3" stroke-linecap="round" stroke-linejoin="round"/>
</svg>
<div>
<h1>%TITLE%</h1>
<p>%MESSAGE%</p>
<p>You can now close the browser window</p>
</div>
</div>
</body>
</html>
)";

// The search goes on behind the inserted text, so a replacement that contains the placeholder is
// not expanded again and the loop ends.
void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

// Splits at spaces, with single or double quotes keeping spaces inside a word. A quote also ends
// the word before it: a"b c"d gives a, b c and d. Backslashes are ordinary characters, so Windows
// paths pass unchanged, and empty words are dropped, even quoted ones.
std::vector<std::string> SplitCommandLine(std::string_view command) {
  std::vector<std::string> words;
  std::string word;
  // Holds the quote character that is open, or 0 outside quotes; the other kind of quote is plain
  // text inside.
  char quote = 0;
  const auto end_word = [&] {
    if (!word.empty()) words.push_back(std::move(word));
    // A moved-from string has no specified content, so it is cleared before the next word.
    word.clear();
  };
  for (char c : command) {
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
        end_word();
      } else {
        word += c;
      }
    } else if (c == '"' || c == '\'') {
      end_word();
      quote = c;
    } else if (c == ' ') {
      end_word();
    } else {
      word += c;
    }
  }
  // Adds the last word, including the rest of a line whose quote was never closed.
  end_word();
  return words;
}

std::vector<std::string> BrowserCommandLine(std::string_view browser, std::string_view url) {
  std::vector<std::string> argv = SplitCommandLine(browser);
  // A command without any word names no program: the system's launcher opens
  // the URL instead.
  if (argv.empty()) argv = platform::DefaultBrowserCommand();
  // The URL goes last; Login relies on this position when it shortens the URL for the log.
  argv.push_back(platform::BrowserURLArgument(url));
  return argv;
}

// Both texts are inserted as HTML without escaping, so callers must pass text that is valid there.
// The title appears twice in the page.
std::string AnswerPage(std::string_view title, std::string_view message) {
  std::string page(kPageTemplate);
  replaceAll(page, "%TITLE%", title);
  replaceAll(page, "%MESSAGE%", message);
  return page;
}

// State shared by the login's two threads. The queue is guarded by mu; the sockets and timers
// belong to the I/O thread once it runs. The handlers keep a plain pointer to this object, so the
// thread must have ended before it is destroyed.
struct BrowserLogin::Impl {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  asio::steady_timer login_timer{ioc};
  asio::steady_timer shutdown_timer{ioc};
  std::thread thread;
  std::chrono::milliseconds login_timeout{kLoginTimeout};
  std::chrono::milliseconds header_timeout{kHeaderTimeout};
  bool shutdown_scheduled = false;  // I/O thread only

  std::mutex mu;
  std::condition_variable cv;
  std::deque<Result<AuthorizationAnswer>> results;  // guarded by mu

  // Never blocks: with the queue full the result is dropped (the first one
  // decides anyway).
  void Push(Result<AuthorizationAnswer> result) {
    {
      std::lock_guard lock(mu);
      if (results.size() >= kResultQueueCapacity) return;
      results.push_back(std::move(result));
    }
    // Notifies after the lock is released, so the woken thread can take it at once.
    cv.notify_all();
  }

  // Each accepted connection starts the next accept, so a slow client does not hold up the
  // browser's callback.
  void Accept() {
    acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      if (ec) return;  // the listener was closed
      Serve(std::move(socket));
      Accept();
    });
  }

  // Closes the listener a moment after the first answer; connections in
  // progress finish on their own.
  void ScheduleShutdown() {
    // Further callbacks must not restart the timer, or they could keep the listener open.
    if (shutdown_scheduled) return;
    shutdown_scheduled = true;
    shutdown_timer.expires_after(kShutdownDelay);
    shutdown_timer.async_wait([this](boost::system::error_code ec) {
      if (ec) return;
      boost::system::error_code ignored;
      // Closing makes the pending accept finish with an error, which ends the accept loop.
      acceptor.close(ignored);
    });
  }

  // Everything one request needs until its answer is written. The handlers share ownership, so the
  // buffers outlive the asynchronous calls and are released with the last handler.
  struct Connection {
    explicit Connection(tcp::socket s) : stream(std::move(s)) {}
    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    http::response<http::string_body> response;
    // Stays empty for requests to other paths, which must not end the login.
    std::optional<Result<AuthorizationAnswer>> result;
  };

  void Serve(tcp::socket socket) {
    auto conn = std::make_shared<Connection>(std::move(socket));
    conn->parser.header_limit(16 * 1024);
    conn->parser.body_limit(64 * 1024);
    // The deadline covers the reading of the whole request, body included, because it is not
    // renewed in between.
    conn->stream.expires_after(header_timeout);
    http::async_read(conn->stream, conn->buffer, conn->parser,
                     [this, conn](boost::system::error_code ec, std::size_t) {
                       if (ec) {
                         boost::system::error_code ignored;
                         conn->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
                         return;
                       }
                       Answer(conn);
                     });
  }

  // Runs on the I/O thread once a request is complete. It picks the page, writes it and only then
  // hands over the result.
  void Answer(const std::shared_ptr<Connection>& conn) {
    const auto& request = conn->parser.get();
    auto& response = conn->response;
    response.version(request.version());
    response.keep_alive(false);
    auto target = boost::urls::parse_origin_form(std::string_view(request.target().data(), request.target().size()));
    // Browsers may ask for other things, such as an icon. These get a 404 and leave the login
    // waiting.
    if (!target || target->path() != kCallbackPath) {
      response.result(http::status::not_found);
      response.set(http::field::content_type, "text/plain; charset=utf-8");
      response.body() = "404 page not found\n";
    } else {
      std::vector<std::string> codes, states;
      for (const auto& param : target->params()) {
        if (param.key == "code") codes.push_back(param.value);
        if (param.key == "state") states.push_back(param.value);
      }
      // Each parameter must occur exactly once: a missing or a repeated one makes the answer
      // ambiguous and fails the login. The state is passed on to the caller and not compared here.
      const bool ok = codes.size() == 1 && states.size() == 1;
      if (ok) {
        conn->result = AuthorizationAnswer{codes[0], states[0]};
      } else {
        conn->result = Fail("Received invalid parameters from browser");
      }
      response.result(http::status::ok);
      response.set(http::field::content_type, "text/html; charset=utf-8");
      response.body() = ok ? AnswerPage("Success", "Login succeeded.") : AnswerPage("Failed", "Login failed!");
    }
    // Sets the content length from the body, so this must come after the body is final.
    response.prepare_payload();
    // Replaces the read deadline, which may be nearly used up by now.
    conn->stream.expires_after(kWriteTimeout);
    // The write's error is ignored on purpose of the result below: a browser that leaves early
    // does not lose a code already received.
    http::async_write(conn->stream, response, [this, conn](boost::system::error_code, std::size_t) {
      boost::system::error_code ignored;
      conn->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      // The result counts once the browser has its page.
      if (conn->result) {
        Push(std::move(*conn->result));
        ScheduleShutdown();
      }
    });
  }
};

BrowserLogin::BrowserLogin(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Stops the loop and joins the thread before the members go away, since pending handlers still
// point to them. The thread is not joinable if Login was never called.
BrowserLogin::~BrowserLogin() {
  impl_->ioc.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

Result<std::unique_ptr<BrowserLogin>> BrowserLogin::Listen() {
  auto impl = std::make_unique<Impl>();
  boost::system::error_code ec;
  // Port 0 lets the system pick a free port, and the loopback address keeps the listener off the
  // network.
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  impl->acceptor.open(endpoint.protocol(), ec);
  // Each step runs only if the one before succeeded, so ec holds the first failure.
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return Fail("failed to open local web server port",
                Error::New(fmt::format("listen tcp 127.0.0.1:0: {}", ec.message())));
  }
  return std::unique_ptr<BrowserLogin>(new BrowserLogin(std::move(impl)));
}

// Reads the port the system picked. Call it while the listener is open, since an error is ignored
// and would give an empty endpoint.
std::string BrowserLogin::Address() const {
  boost::system::error_code ec;
  const tcp::endpoint endpoint = impl_->acceptor.local_endpoint(ec);
  return hostport::Join(endpoint.address().to_string(), std::to_string(endpoint.port()));
}

std::string BrowserLogin::RedirectURI() const {
  return "http://" + Address() + std::string(kCallbackPath);
}

// Call before Login, which reads the values without a lock.
void BrowserLogin::SetTimeoutsForTesting(std::chrono::milliseconds login, std::chrono::milliseconds header) {
  impl_->login_timeout = login;
  impl_->header_timeout = header;
}

// Blocks until the first result arrives. Call it once per object: a second call would assign to a
// thread that is still joinable, which ends the program.
Result<AuthorizationAnswer> BrowserLogin::Login(std::string_view browser, std::string_view authorization_url) {
  stdlog::Printf("launching browser for user login\n");
  Impl& impl = *impl_;
  impl.login_timer.expires_after(impl.login_timeout);
  impl.login_timer.async_wait([&impl](boost::system::error_code ec) {
    if (!ec) impl.Push(Fail("Login timeout"));
  });
  // The timer and the first accept are queued before the thread starts, because run() returns at
  // once when there is no work.
  impl.Accept();
  impl.thread = std::thread([&impl] { impl.ioc.run(); });

  const std::vector<std::string> argv = BrowserCommandLine(browser, authorization_url);
  // The URL's query carries the login token: the log shows it as "?...".
  std::string args;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    std::string arg = argv[i];
    if (i + 1 == argv.size()) {
      if (const std::size_t q = arg.find('?'); q != std::string::npos) arg = arg.substr(0, q) + "?...";
    }
    args += (i > 1 ? " " : "") + arg;
  }
  stdlog::Printf("{} [{}]\n", argv[0], args);
  if (auto started = platform::StartDetached(argv); !started) {
    // Nobody will call back: the login ends by its time-out.
    stdlog::Printf("Failed to launch browser: {}\n", started.error().Message());
  }

  std::unique_lock lock(impl.mu);
  // The predicate covers an answer that came before the wait began as well as spurious wake-ups.
  // No time limit is needed here, since the login timer pushes a result of its own.
  impl.cv.wait(lock, [&impl] { return !impl.results.empty(); });
  Result<AuthorizationAnswer> first = std::move(impl.results.front());
  impl.results.pop_front();
  return first;
}

}  // namespace kovra::cmd
