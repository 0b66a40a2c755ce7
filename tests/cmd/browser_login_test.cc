// The loopback login callback of kovra-cmd, driven by a stand-in browser that
// opens whatever URL it is given, and the browser command line.
#include "kovra-cmd/authentication/browser_login.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <future>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/agent/daemon_harness.h"

namespace kovra::cmd {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(BrowserCommandLineTest, SplitsWordsAtBlanksOutsideQuotes) {
  struct Case {
    std::string command;
    std::vector<std::string> words;
  };
  // Quotes also separate words here, unlike in a shell: 'a b'c gives "a b" and "c", not "a bc",
  // and x"y z" gives "x" and "y z". Runs of blanks count as one, and empty quotes give no word at
  // all.
  const std::vector<Case> cases = {
      {"\"/opt/My Browser/browser\" --new-window", {"/opt/My Browser/browser", "--new-window"}},
      {"firefox   -private", {"firefox", "-private"}},
      {"'a b'c d", {"a b", "c", "d"}},
      {"x\"y z\"", {"x", "y z"}},
      {"  \"\" '' ", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitCommandLine(c.command), c.words) << c.command;
}

TEST(BrowserCommandLineTest, UrlIsTheLastArgumentAsIsAndAnEmptyCommandMeansTheSystemLauncher) {
  // The URL has a query with ? and &, to show that it is passed as one argument with nothing
  // quoted or escaped.
  const std::string url = "https://kovra.test/auth/ui/login?token=a&b=c";
  EXPECT_THAT(BrowserCommandLine("\"/opt/b b/x\" -n", url), ElementsAre("/opt/b b/x", "-n", url));
  EXPECT_THAT(BrowserCommandLine("", url), ElementsAre("xdg-open", url));
  // The quoted empty string splits into no words, so it has to fall back to the launcher just as
  // an empty command does.
  EXPECT_THAT(BrowserCommandLine(" '' ", url), ElementsAre("xdg-open", url));
}

TEST(AnswerPageTest, FillsTitleAndMessage) {
  const std::string page = AnswerPage("Failed", "Login failed!");
  EXPECT_THAT(page, HasSubstr("<title>Failed</title>"));
  EXPECT_THAT(page, HasSubstr("<h1>Failed</h1>"));
  EXPECT_THAT(page, HasSubstr("<p>Login failed!</p>"));
  EXPECT_THAT(page, HasSubstr("You can now close the browser window"));
  EXPECT_THAT(page, HasSubstr("#25ae88"));
}

// Each test starts with its own listener in login_ and a script that plays the browser. Login() is
// given a callback URL directly where a real run would open the login page, so the script's fetch
// is itself the callback.
class BrowserLoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The stand-in browser fetches the URL it is given and keeps the page.
    browser_ = dir_.File("browser.py");
    // The first argument is the output file, put there by browserCommand(), and the second is the
    // URL that Login adds at the end. urlopen raises an error on a 4xx or 5xx status and then no
    // page is written, so the failure page too has to arrive with a success status.
    agenttest::WriteFile(browser_,
                         "import sys, urllib.request\n"
                         "page = urllib.request.urlopen(sys.argv[2], timeout=10).read()\n"
                         "open(sys.argv[1], 'wb').write(page)\n");
    auto login = BrowserLogin::Listen();
    ASSERT_TRUE(login) << login.error().Message();
    login_ = std::move(*login);
  }

  // The command is split at blanks and nothing is quoted here, so the paths must not contain any.
  std::string browserCommand() const { return "/usr/bin/python3 " + browser_ + " " + dir_.File("page.html"); }
  // The page the browser kept; it writes it a moment after the login saw the
  // callback. Taken away, so the next login's page is not mistaken for it.
  std::string loginPage() const {
    const std::string path = dir_.File("page.html");
    std::string page;
    // Waits for the closing tag and not just for the file, since a read could catch it half
    // written. After 500 tries, about 5 seconds, the text read last is returned and the caller's
    // checks fail on it.
    for (int i = 0; i < 500 && (page = agenttest::ReadFile(path)).find("</html>") == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::remove(path.c_str());
    return page;
  }

  agenttest::TempDir dir_;
  std::string browser_;
  std::unique_ptr<BrowserLogin> login_;
};

TEST_F(BrowserLoginTest, CallbackWithOneCodeAndOneStateSucceeds) {
  EXPECT_THAT(login_->RedirectURI(), ::testing::MatchesRegex("http://127\\.0\\.0\\.1:[0-9]+/local-oauth-callback"));
  // The callback must decode the query: %2B is an escaped plus sign, so s%2B1 comes back as "s+1".
  // The parameter extra is not an error.
  auto answer = login_->Login(browserCommand(), login_->RedirectURI() + "?state=s%2B1&code=c-2&extra=x");
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_EQ(answer->code, "c-2");
  EXPECT_EQ(answer->state, "s+1");
  const std::string page = loginPage();
  EXPECT_THAT(page, HasSubstr("<h1>Success</h1>"));
  EXPECT_THAT(page, HasSubstr("Login succeeded."));
}

TEST_F(BrowserLoginTest, CallbackWithMissingOrDoubledParametersFails) {
  // One login per listener: the table runs on fresh listeners.
  for (const std::string query : {"code=abc", "state=xyz", "code=a&code=b&state=s", "code=a&state=s&state=t", ""}) {
    auto login = BrowserLogin::Listen();
    ASSERT_TRUE(login);
    auto answer = (*login)->Login(browserCommand(), (*login)->RedirectURI() + "?" + query);
    ASSERT_FALSE(answer) << query;
    EXPECT_EQ(answer.error().Message(), "Received invalid parameters from browser") << query;
    const std::string page = loginPage();
    EXPECT_THAT(page, HasSubstr("<h1>Failed</h1>")) << query;
    EXPECT_THAT(page, HasSubstr("Login failed!")) << query;
  }
}

TEST_F(BrowserLoginTest, BrowserThatNeverCallsBackEndsWithLoginTimeout) {
  // The first value limits the whole login, the second the wait for a connection's request header.
  // The 10 second bound below lies under the 15 second header limit, so only the first can have
  // ended the login in time.
  login_->SetTimeoutsForTesting(std::chrono::milliseconds(300), std::chrono::seconds(15));
  const auto start = std::chrono::steady_clock::now();
  // /bin/true exits at once without fetching anything. The browser's exit does not end the login,
  // which waits on until its own timeout.
  auto answer = login_->Login("/bin/true", "https://kovra.test/never");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().Message(), "Login timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(BrowserLoginTest, BrowserThatCannotStartEndsWithLoginTimeout) {
  login_->SetTimeoutsForTesting(std::chrono::milliseconds(300), std::chrono::seconds(15));
  // A browser that cannot be started gets no message of its own: the login ends just as it does
  // for one that never calls back.
  auto answer = login_->Login("/nonexistent/browser", "https://kovra.test/never");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().Message(), "Login timeout");
}

TEST_F(BrowserLoginTest, ConnectionThatSendsNoHeaderIsClosedAfterTheHeaderTimeout) {
  // The other way round from the tests above: the login may take 20 seconds, so a close within 10
  // can only come from the header timeout.
  login_->SetTimeoutsForTesting(std::chrono::seconds(20), std::chrono::milliseconds(300));
  const std::string address = login_->Address();
  const int port = std::stoi(address.substr(address.rfind(':') + 1));
  // Login blocks until it has an answer, so it runs on another thread while this one connects. If
  // a check fails early, the future's destructor still waits for Login to return, at the latest
  // after its timeout.
  auto waiting = std::async(std::launch::async, [&] { return login_->Login("/bin/true", "https://kovra.test/"); });

  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  const auto start = std::chrono::steady_clock::now();
  char c;
  // Blocks until the server closes: 0 is an orderly close and -1 a reset, and both pass. A single
  // byte of an answer would return 1 and fail.
  EXPECT_LE(::read(fd, &c, 1), 0);  // closed by the server, nothing answered
  const auto waited = std::chrono::steady_clock::now() - start;
  // A little under 300 ms, because the server's timer may already be running when start is taken
  // after connect().
  EXPECT_GE(waited, std::chrono::milliseconds(250));
  EXPECT_LT(waited, std::chrono::seconds(10));
  ::close(fd);

  // The login still waits for a real callback.
  const std::string fetch = "/usr/bin/python3 -c \"import urllib.request as u; u.urlopen('" +
                            login_->RedirectURI() + "?code=c&state=s')\"";
  // Python exits with 0 only if urlopen raised no error, so this also checks that the callback was
  // answered. The double quotes around the script keep the shell from acting on the & in the URL.
  EXPECT_EQ(std::system(fetch.c_str()), 0);
  auto answer = waiting.get();
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_EQ(answer->code, "c");
}

}  // namespace
}  // namespace kovra::cmd
