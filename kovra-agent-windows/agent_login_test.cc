// The built kovra-agent-windows.exe against the test server, under wine: a
// Pageant client asks the logged-out agent for its identities, which opens
// the login dialogs; the test fills them in by window messages as a user
// would. The certificate that comes back is checked with the host's
// ssh-keygen (signed by the server's SSH CA, for a P-521 key), and a
// signature the agent makes over SSHSIG-wrapped data verifies with
// `ssh-keygen -Y check-novalidate` under the certificate's key. Further
// down: the registry settings and PuTTY sessions the agent keeps, and the
// layout of the dialogs the menu opens.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <fstream>
#include <iostream>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "crypto/digest.h"
#include "crypto/pem.h"
#include "encoding/base64.h"
#include "authorizer/authorizer.h"
#include "kovra-agent-windows/agent_message_loop.h"
#include "kovra-agent-windows/pageant_client.h"
#include "kovra-agent-windows/putty_session.h"
#include "kovra-agent-windows/registry_settings.h"
#include "kovra-agent-windows/screen_capture.h"
#include "kovra-agent-windows/tray_agent.h"
#include "kovra-agent-windows/w32/registry.h"
#include "kovra-agent-windows/w32/system_error.h"
#include "kovra-agent-windows/w32/text.h"
#include "secsh/buffer.h"
#include "secsh/private_key.h"
#include "utils/model/uuid.h"

// After the system headers that the bindings bring.
#include <psapi.h>
#include "tests/support/fake_program.h"
#include "tests/support/host_command.h"
#include "tests/support/test_server.h"

namespace kovra::agentwin {
namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

constexpr char kAgentKey[] = "SOFTWARE\\Quendra\\Kovra Agent";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::wstring wide(std::string_view text) {
  auto converted = w32::ToUtf16(text);
  return converted ? *converted : std::wstring();
}

void writeFile(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Polls for a top-level window of the class and title.
HWND waitForWindow(const wchar_t* cls, const wchar_t* title, std::chrono::milliseconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (HWND window = ::FindWindowW(cls, title)) return window;
    std::this_thread::sleep_for(20ms);
  }
  return nullptr;
}

// The text of the agent's error box, once it shows, which is then closed.
std::wstring confirmErrorBox() {
  HWND box = waitForWindow(nullptr, L"Kovra Agent Error");
  if (box == nullptr) return L"<no error box>";
  // The message box's text is its static control 0xFFFF.
  wchar_t text[128] = {};
  for (int i = 0; i < 250 && ::GetDlgItemTextW(box, 0xFFFF, text, 128) == 0; ++i) std::this_thread::sleep_for(20ms);
  ::PostMessageW(box, WM_COMMAND, IDOK, 0);
  return text;
}

// Keeps a picture of what the screen shows of `area` as
// screenshots/<name>.bmp in the test's working folder (its build folder),
// once the agent has painted it.
void keepPicture(const RECT& area, const std::string& name) {
  std::this_thread::sleep_for(300ms);
  std::error_code ec;
  std::filesystem::create_directories("screenshots", ec);
  auto saved = testing::SaveScreenArea(area, "screenshots/" + name + ".bmp");
  EXPECT_TRUE(saved) << name << ": " << saved.error().Message();
}

void keepPicture(HWND window, const std::string& name) {
  ::UpdateWindow(window);
  RECT frame = {};
  ::GetWindowRect(window, &frame);
  keepPicture(frame, name);
}

// Types into the dialog's edit control `id` and presses OK, as a user does;
// with a `picture` name, the filled dialog's picture is kept first.
void fillAndConfirm(HWND dialog, const std::vector<std::pair<int, std::string>>& fields,
                    const char* picture = nullptr) {
  // The window shows before its controls exist; OK comes last.
  for (int i = 0; i < 500 && ::GetDlgItem(dialog, IDOK) == nullptr; ++i) std::this_thread::sleep_for(20ms);
  for (const auto& [id, text] : fields) {
    HWND edit = ::GetDlgItem(dialog, id);
    ASSERT_NE(edit, nullptr) << "edit " << id;
    const std::wstring value = wide(text);
    ::SendMessageW(edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(value.c_str()));
  }
  if (picture != nullptr) keepPicture(dialog, picture);
  ::PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(::GetDlgItem(dialog, IDOK)));
}

// Waits until `done` holds, polling.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

// One child control as a dialog lays it out: class, text (null: not
// checked), place and size in the client area, and the style bits it must
// have. Edit controls are asked for with WS_BORDER, which they trade for
// their own client edge, so their rows leave that bit out. A drop-down
// combo box hands WS_BORDER and WS_VSCROLL on to its list; its closed
// height comes from its font and its dropped list is sized to its entries,
// so the height it was made with (the row's) does not show: the list is
// checked to drop right below it instead.
struct Control {
  int id;
  const wchar_t* cls;
  const wchar_t* text;
  int x, y, width, height;
  LONG style;
  LONG ex_style = 0;
};

// A dialog's window and, for its client width W and height B, its controls.
struct DialogLayout {
  const wchar_t* cls;
  const wchar_t* title;
  int width, height;
  std::function<std::vector<Control>(int w, int b)> controls;
};

constexpr LONG kFirstEditStyle = 0x50830080 & ~WS_BORDER;
constexpr LONG kEditStyle = 0x50810080 & ~WS_BORDER;
constexpr LONG kPasswordEditStyle = 0x508100A0 & ~WS_BORDER;
constexpr LONG kComboStyle = 0x50A30002 & ~(WS_BORDER | WS_VSCROLL);
constexpr LONG kDefaultButtonStyle = 0x50018001;
constexpr LONG kButtonStyle = 0x50018000;

DialogLayout credentialsLayout() {
  return {L"KovraZevUserCredentialsDialog", L"Kovra Login", 300, 180, [](int w, int b) {
            return std::vector<Control>{
                {100, L"Edit", nullptr, 85, 50, w - 92, 20, kFirstEditStyle},
                {101, L"Edit", nullptr, 85, 80, w - 92, 20, kPasswordEditStyle, 0x20},
                {IDOK, L"Button", L"OK", w - 171, b - 32, 80, 25, kDefaultButtonStyle},
                {IDCANCEL, L"Button", L"Cancel", w - 87, b - 32, 80, 25, kButtonStyle}};
          }};
}

DialogLayout challengeLayout(bool echo) {
  return {L"KovraZevMFADialog", L"Kovra MFA", 300, 190, [echo](int w, int b) {
            return std::vector<Control>{
                {100, L"Edit", nullptr, 85, 80, w - 92, 20, echo ? kEditStyle : kPasswordEditStyle, echo ? 0 : 0x20},
                {IDOK, L"Button", L"OK", w - 171, b - 32, 80, 25, kDefaultButtonStyle},
                {IDCANCEL, L"Button", L"Cancel", w - 87, b - 32, 80, 25, kButtonStyle}};
          }};
}

DialogLayout connectionsLayout() {
  return {L"KovraZevConnectionSettingsDialog", L"Kovra Connections", 300, 240, [](int w, int b) {
            return std::vector<Control>{
                {100, L"ComboBox", nullptr, 85, 80, w - 92, 200, kComboStyle},
                {101, L"ComboBox", nullptr, 85, 110, w - 92, 200, kComboStyle},
                {102, L"ComboBox", nullptr, 85, 140, w - 176, 200, kComboStyle},
                {103, L"Button", L"Connect", w - 87, 140, 80, 25, kButtonStyle},
                {IDOK, L"Button", L"OK", w - 171, b - 32, 80, 25, kDefaultButtonStyle},
                {IDCANCEL, L"Button", L"Cancel", w - 87, b - 32, 80, 25, kButtonStyle}};
          }};
}

// Waits for the dialog's controls, then checks the window (class, title,
// size, styles) and every control against the layout, as read back from the
// system (GetWindowRect).
void expectLayout(HWND dialog, const DialogLayout& d) {
  SCOPED_TRACE(::testing::Message() << "dialog " << std::string(d.title, d.title + wcslen(d.title)));
  std::vector<Control> probe = d.controls(0, 0);
  const int last_id = probe.back().id;
  // The controls come with WM_CREATE; the window shows once that is done.
  ASSERT_TRUE(eventually([&] { return ::GetDlgItem(dialog, last_id) != nullptr && ::IsWindowVisible(dialog); }, 10s));
  wchar_t cls[64] = {};
  wchar_t title[64] = {};
  ::GetClassNameW(dialog, cls, 64);
  ::GetWindowTextW(dialog, title, 64);
  EXPECT_EQ(std::wstring(cls), d.cls);
  EXPECT_EQ(std::wstring(title), d.title);
  RECT frame = {};
  RECT client = {};
  ::GetWindowRect(dialog, &frame);
  ::GetClientRect(dialog, &client);
  EXPECT_EQ(frame.right - frame.left, d.width);
  EXPECT_EQ(frame.bottom - frame.top, d.height);
  EXPECT_EQ(::GetWindowLongW(dialog, GWL_EXSTYLE) & 0x09, 0x09);
  EXPECT_EQ(::GetWindowLongW(dialog, GWL_STYLE) & 0x10C80000, 0x10C80000);
  for (const Control& c : d.controls(client.right, client.bottom)) {
    HWND control = ::GetDlgItem(dialog, c.id);
    ASSERT_NE(control, nullptr) << c.id;
    wchar_t text[64] = {};
    ::GetClassNameW(control, cls, 64);
    ::GetWindowTextW(control, text, 64);
    EXPECT_EQ(_wcsicmp(cls, c.cls), 0) << c.id;
    if (c.text != nullptr) {
      EXPECT_EQ(std::wstring(text), c.text) << c.id;
    }
    RECT place = {};
    ::GetWindowRect(control, &place);
    ::MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&place), 2);
    EXPECT_EQ(place.left, c.x) << c.id;
    EXPECT_EQ(place.top, c.y) << c.id;
    EXPECT_EQ(place.right - place.left, c.width) << c.id;
    if (_wcsicmp(c.cls, L"ComboBox") == 0) {
      // Dropped, as a click on its arrow shows it.
      ::SendMessageW(control, CB_SHOWDROPDOWN, TRUE, 0);
      HWND list = nullptr;
      EXPECT_TRUE(eventually([&] {
        list = ::FindWindowW(L"ComboLBox", nullptr);
        return list != nullptr && ::IsWindowVisible(list);
      }, 10s)) << c.id << " does not drop";
      RECT dropped = {};
      if (list != nullptr) ::GetWindowRect(list, &dropped);
      ::MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&dropped), 2);
      ::SendMessageW(control, CB_SHOWDROPDOWN, FALSE, 0);
      EXPECT_EQ(dropped.top, place.bottom) << c.id << " drops below itself";
      EXPECT_EQ(dropped.left, place.left) << c.id;
      EXPECT_GT(dropped.bottom, dropped.top) << c.id;
    } else {
      EXPECT_EQ(place.bottom - place.top, c.height) << c.id;
    }
    const LONG style = static_cast<LONG>(::GetWindowLongW(control, GWL_STYLE));
    EXPECT_EQ(style & c.style, c.style) << c.id << std::hex << " style 0x" << style;
    EXPECT_EQ(static_cast<LONG>(::GetWindowLongW(control, GWL_EXSTYLE)) & c.ex_style, c.ex_style) << c.id;
  }
}

// The agent program beside this test program, started with -kovra `url`
// (without the option when `url` is empty); told to exit through its Exit
// menu command and waited for at the end.
class AgentProcess {
 public:
  explicit AgentProcess(const std::string& url) {
    wchar_t self[MAX_PATH];
    const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring path(self, n);
    path = path.substr(0, path.find_last_of(L"\\/") + 1) + L"kovra-agent-windows.exe";
    std::wstring command = L"\"" + path + L"\"";
    if (!url.empty()) command += L" -kovra " + wide(url);
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    if (::CreateProcessW(path.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                         &info_)) {
      ::CloseHandle(info_.hThread);
    }
  }
  ~AgentProcess() { Stop(); }
  // Exit through the menu command, as a user would; waits for the end.
  void Stop() {
    if (info_.hProcess == nullptr) return;
    if (HWND window = ::FindWindowW(L"Pageant", L"Pageant")) ::PostMessageW(window, WM_COMMAND, 0x10, 0);
    if (::WaitForSingleObject(info_.hProcess, 20000) != WAIT_OBJECT_0) ::TerminateProcess(info_.hProcess, 9);
    ::CloseHandle(info_.hProcess);
    info_.hProcess = nullptr;
  }
  bool started() const { return info_.hProcess != nullptr; }
  HANDLE process() const { return info_.hProcess; }
  // The exit status once it ended by itself within `limit`.
  std::optional<DWORD> WaitExit(DWORD limit_ms) {
    if (::WaitForSingleObject(info_.hProcess, limit_ms) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    ::GetExitCodeProcess(info_.hProcess, &code);
    return code;
  }

 private:
  PROCESS_INFORMATION info_ = {};
};

// Sends `body` as one request and returns the reply's body (without its
// length), or an empty vector when the agent refused it.
Bytes roundTrip(HWND window, const Bytes& body) {
  auto client = testing::PageantClient::New(testing::MappingOwner::kUser);
  if (!client) return {};
  auto answer = client->Request(window, body);
  if (answer.result != 1) return {};
  secsh::Reader r(std::span<const uint8_t>(answer.memory));
  auto length = r.ReadU32();
  if (!length || *length > answer.memory.size() - 4) return {};
  auto rest = r.ReadFull(*length);
  return rest ? Bytes(rest->begin(), rest->end()) : Bytes{};
}

struct LoginCase {
  const char* user;
  const char* password;
  const char* answer;  // the challenge dialog's answer, or null: no challenge
  bool echo = false;   // the challenge's answer shows as typed
};

// What a logged-out agent answers to an identities request: no identities.
const Bytes kNoIdentities{12, 0, 0, 0, 0};

bool holdsCertificate(const Bytes& identities) {
  const std::string text(identities.begin(), identities.end());
  return text.find("ecdsa-sha2-nistp521-cert-v01@openssh.com") != std::string::npos;
}

// Top-level windows of the class, visible or not.
int countWindows(const wchar_t* cls) {
  int count = 0;
  for (HWND w = ::FindWindowExW(nullptr, nullptr, cls, nullptr); w != nullptr;
       w = ::FindWindowExW(nullptr, w, cls, nullptr)) {
    ++count;
  }
  return count;
}

// Case names in test output, never the password.
void PrintTo(const LoginCase& c, std::ostream* os) { *os << c.user; }

// Asks the logged-out agent for its identities: the request opens the login
// dialog (and the challenge dialog) inside the agent, filled in here as a
// user would; the request is answered once the user is in. The reply, or
// empty. With `check_dialogs`, both dialogs are checked against their
// layout (the answer field as the challenge's echo asks) and their pictures
// kept.
Bytes logInThroughDialogs(HWND window, const LoginCase& c, bool check_dialogs = false) {
  auto identities = std::async(std::launch::async, [window] { return roundTrip(window, Bytes{11}); });
  HWND login = waitForWindow(L"KovraZevUserCredentialsDialog", L"Kovra Login");
  EXPECT_NE(login, nullptr) << "no login dialog";
  if (login != nullptr && check_dialogs) expectLayout(login, credentialsLayout());
  if (login != nullptr) fillAndConfirm(login, {{100, c.user}, {101, c.password}}, check_dialogs ? "login" : nullptr);
  if (login != nullptr && c.answer != nullptr) {
    HWND mfa = waitForWindow(L"KovraZevMFADialog", L"Kovra MFA");
    EXPECT_NE(mfa, nullptr) << "no challenge dialog";
    if (mfa != nullptr && check_dialogs) {
      expectLayout(mfa, challengeLayout(c.echo));
      HWND answer = ::GetDlgItem(mfa, 100);
      const LONG style = static_cast<LONG>(::GetWindowLongW(answer, GWL_STYLE));
      EXPECT_EQ((style & ES_PASSWORD) != 0, !c.echo) << std::hex << "answer style 0x" << style;
      EXPECT_EQ(::SendMessageW(answer, EM_GETPASSWORDCHAR, 0, 0) != 0, !c.echo) << "answer hidden";
    }
    if (mfa != nullptr) {
      fillAndConfirm(mfa, {{100, c.answer}}, !check_dialogs ? nullptr : c.echo ? "challenge-echo" : "challenge");
    }
  }
  if (identities.wait_for(90s) != std::future_status::ready) {
    ADD_FAILURE() << "identities request not answered";
    ::ExitProcess(1);  // the request thread still waits for the agent
  }
  return identities.get();
}

class AgentServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = kovra::testing::TestServer::Start();
    ASSERT_TRUE(started) << started.error().Message();
    server_ = std::move(*started);
    // The agent trusts the server's CA through its stored certificate.
    auto pem = crypto::DecodePem(readFile(server_->CaPemPath()), 1);
    ASSERT_TRUE(pem && !pem->empty());
    auto key = w32::RegCreateKeyEx(HKEY_CURRENT_USER, kAgentKey, "", 0, KEY_ALL_ACCESS);
    ASSERT_TRUE(key) << key.error().Message();
    ASSERT_TRUE(w32::RegSetValueData(key->get(), kCertificateValue, (*pem)[0].bytes));
    dir_ = kovra::testing::MakeTempDir("kovra-agent-login");
  }
  void TearDown() override {
    if (auto key = w32::RegCreateKeyEx(HKEY_CURRENT_USER, kAgentKey, "", 0, KEY_ALL_ACCESS)) {
      (void)w32::RegDeleteValue(key->get(), kCertificateValue);
    }
    // The relay and sshd of the OpenSSH case, when it started them.
    kovra::testing::RunHostCommand("cd '" + dir_ + "' && for f in socat.pid sshd.pid; do [ -f $f ] && kill $(cat $f); done; "
                                   "cd / && rm -rf '" + dir_ + "'");
  }

  std::unique_ptr<kovra::testing::TestServer> server_;
  std::string dir_;
};

// Beside the scenario's users, erin: one challenge whose answer shows as
// typed.
class AgentLoginTest : public AgentServerTest, public ::testing::WithParamInterface<LoginCase> {
 protected:
  void SetUp() override {
    AgentServerTest::SetUp();
    auto scenario = server_->Scenario();
    ASSERT_TRUE(scenario) << scenario.error().Message();
    users_ = (*scenario)["users"];
    nlohmann::json users = users_;
    users["erin"] = {{"password", "erin-test-password"},
                     {"roles", {"role-dev"}},
                     {"aws_roles", nlohmann::json::array()},
                     {"challenges",
                      {{{"instruction", "Security question"},
                        {"challenge", "Favourite colour: "},
                        {"echo", true},
                        {"answer", "blue"}}}}};
    ASSERT_TRUE(server_->PatchScenario({{"users", users}}));
  }
  void TearDown() override {
    if (!users_.is_null()) (void)server_->PatchScenario({{"users", users_}});
    AgentServerTest::TearDown();
  }

  nlohmann::json users_;
};

TEST_P(AgentLoginTest, LoginThroughDialogsThenCertificateAndSignatureVerifyOnHost) {
  const LoginCase& c = GetParam();
  AgentProcess agent(server_->BaseUrl());
  ASSERT_TRUE(agent.started());
  HWND window = waitForWindow(L"Pageant", L"Pageant");
  ASSERT_NE(window, nullptr) << "no Pageant window";

  const Bytes list = logInThroughDialogs(window, c, true);
  ASSERT_FALSE(list.empty()) << "identities refused";

  // SSH2_AGENT_IDENTITIES_ANSWER: find the P-521 certificate.
  secsh::Reader r{std::span<const uint8_t>(list)};
  ASSERT_EQ(*r.ReadU8(), 12);
  auto count = r.ReadU32();
  ASSERT_TRUE(count);
  Bytes certificate;
  for (uint32_t i = 0; i < *count; ++i) {
    auto blob = r.ReadString();
    auto comment = r.ReadText();
    ASSERT_TRUE(blob && comment);
    secsh::Reader k{std::span<const uint8_t>(*blob)};
    if (auto type = k.ReadText(); type && *type == "ecdsa-sha2-nistp521-cert-v01@openssh.com") certificate = *blob;
  }
  ASSERT_FALSE(certificate.empty()) << "no P-521 certificate among " << *count << " identities";

  // The certificate's own key: type, nonce, curve, point.
  secsh::Reader cr{std::span<const uint8_t>(certificate)};
  (void)cr.ReadText();
  (void)cr.ReadString();
  auto curve = cr.ReadText();
  auto point = cr.ReadString();
  ASSERT_TRUE(curve && point);
  EXPECT_EQ(*curve, "nistp521");
  secsh::Writer plain;
  plain.WriteString(std::string_view("ecdsa-sha2-nistp521"));
  plain.WriteString(*curve);
  plain.WriteString(*point);

  // Sign the SSHSIG form of a message, as ssh-keygen -Y sign would.
  const std::string message = "kovra windows agent signs this\n";
  const std::string ns = "file";
  secsh::Writer to_sign;
  to_sign.WriteRaw(std::string_view("SSHSIG"));
  to_sign.WriteString(ns);
  to_sign.WriteString(std::string_view(""));
  to_sign.WriteString(std::string_view("sha512"));
  to_sign.WriteString(crypto::Sha512(std::span<const uint8_t>(
      reinterpret_cast<const uint8_t*>(message.data()), message.size())));
  secsh::Writer request;
  request.WriteU8(13);
  request.WriteString(certificate);
  request.WriteString(to_sign.bytes());
  request.WriteU32(0);
  const Bytes signed_reply = roundTrip(window, request.bytes());
  ASSERT_FALSE(signed_reply.empty()) << "sign request refused";
  secsh::Reader sr{std::span<const uint8_t>(signed_reply)};
  ASSERT_EQ(*sr.ReadU8(), 14);
  auto signature = sr.ReadString();
  ASSERT_TRUE(signature);

  secsh::Writer sshsig;
  sshsig.WriteRaw(std::string_view("SSHSIG"));
  sshsig.WriteU32(1);
  sshsig.WriteString(plain.bytes());
  sshsig.WriteString(ns);
  sshsig.WriteString(std::string_view(""));
  sshsig.WriteString(std::string_view("sha512"));
  sshsig.WriteString(*signature);
  const std::string b64 = encoding::EncodeBase64(sshsig.bytes(), encoding::Base64::kStd);
  std::string armored = "-----BEGIN SSH SIGNATURE-----\n";
  for (size_t i = 0; i < b64.size(); i += 70) armored += b64.substr(i, 70) + "\n";
  armored += "-----END SSH SIGNATURE-----\n";

  writeFile(dir_ + "/message", message);
  writeFile(dir_ + "/message.sig", armored);
  writeFile(dir_ + "/agent-cert.pub",
            "ecdsa-sha2-nistp521-cert-v01@openssh.com " +
                encoding::EncodeBase64(certificate, encoding::Base64::kStd) + "\n");
  std::string out;
  EXPECT_EQ(kovra::testing::RunHostCommand("ssh-keygen -Y check-novalidate -n file -s '" + dir_ +
                                               "/message.sig' < '" + dir_ + "/message' 2>&1",
                                           &out),
            0)
      << out;
  // Signed by the server's SSH user CA.
  EXPECT_EQ(kovra::testing::RunHostCommand("fp=$(ssh-keygen -lf '" + server_->SshCaPubPath() +
                                               "' | cut -d' ' -f2) && ssh-keygen -Lf '" + dir_ +
                                               "/agent-cert.pub' | grep -F \"Signing CA: \" | grep -qF \"$fp\""),
            0);
}

INSTANTIATE_TEST_SUITE_P(Users, AgentLoginTest,
                         ::testing::Values(LoginCase{"alice", "alice-test-password", nullptr},
                                           LoginCase{"bob", "bob-test-password", "123456"},
                                           LoginCase{"erin", "erin-test-password", "blue", true}),
                         [](const auto& info) { return std::string(info.param.user); });

// Cancel in the login dialogs still answers the request that opened them,
// as logged out; the agent goes on serving, and the next request logs in.
// Cancel in the credentials dialog ends the login quietly; Cancel in the
// challenge dialog sends no answer, so the targets that the login then
// fetches fail and the error box says why.
struct CancelCase {
  const char* name;
  const char* user;      // null: Cancel in the credentials dialog
  const char* password;  // of `user`, whose login asks a challenge
  const wchar_t* error;  // the error box's text, or null: none
};

void PrintTo(const CancelCase& c, std::ostream* os) { *os << c.name; }

class AgentCancelTest : public AgentServerTest, public ::testing::WithParamInterface<CancelCase> {};

void clickCancel(HWND dialog) {
  ASSERT_TRUE(eventually([&] { return ::GetDlgItem(dialog, IDCANCEL) != nullptr; }, 10s));
  ::PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED),
                 reinterpret_cast<LPARAM>(::GetDlgItem(dialog, IDCANCEL)));
}

TEST_P(AgentCancelTest, CancelledLoginAnswersLoggedOutAndTheAgentServesOn) {
  const CancelCase& c = GetParam();
  AgentProcess agent(server_->BaseUrl());
  ASSERT_TRUE(agent.started());
  HWND window = waitForWindow(L"Pageant", L"Pageant");
  ASSERT_NE(window, nullptr) << "no Pageant window";
  auto identities = std::async(std::launch::async, [window] { return roundTrip(window, Bytes{11}); });
  HWND login = waitForWindow(L"KovraZevUserCredentialsDialog", L"Kovra Login");
  ASSERT_NE(login, nullptr) << "no login dialog";
  if (c.user == nullptr) {
    clickCancel(login);
  } else {
    fillAndConfirm(login, {{100, c.user}, {101, c.password}});
    HWND mfa = waitForWindow(L"KovraZevMFADialog", L"Kovra MFA");
    ASSERT_NE(mfa, nullptr) << "no challenge dialog";
    clickCancel(mfa);
  }
  if (c.error != nullptr) {
    EXPECT_EQ(confirmErrorBox(), c.error);
  }
  if (identities.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "request not answered after Cancel";
    ::ExitProcess(1);  // the request thread still waits for the agent
  }
  EXPECT_EQ(identities.get(), kNoIdentities);
  EXPECT_EQ(::FindWindowW(nullptr, L"Kovra Agent Error"), nullptr);

  EXPECT_TRUE(holdsCertificate(logInThroughDialogs(window, {"alice", "alice-test-password", nullptr})));
}

INSTANTIATE_TEST_SUITE_P(Dialogs, AgentCancelTest,
                         ::testing::Values(CancelCase{"credentials", nullptr, nullptr, nullptr},
                                           CancelCase{"challenge", "bob", "bob-test-password", L"Not logged in"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A second request while the login dialog is open does not open another
// one: it is answered at once, as logged out, and the first request gets
// the certificate once the user is in.
TEST_F(AgentServerTest, SecondRequestDuringTheLoginDialogIsAnsweredLoggedOut) {
  AgentProcess agent(server_->BaseUrl());
  ASSERT_TRUE(agent.started());
  HWND window = waitForWindow(L"Pageant", L"Pageant");
  ASSERT_NE(window, nullptr) << "no Pageant window";
  auto first = std::async(std::launch::async, [window] { return roundTrip(window, Bytes{11}); });
  HWND login = waitForWindow(L"KovraZevUserCredentialsDialog", L"Kovra Login");
  ASSERT_NE(login, nullptr) << "no login dialog";
  ASSERT_TRUE(eventually([&] { return ::GetDlgItem(login, IDOK) != nullptr; }, 10s));

  auto second = std::async(std::launch::async, [window] { return roundTrip(window, Bytes{11}); });
  if (second.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "second request not answered while the dialog is open";
    ::ExitProcess(1);
  }
  EXPECT_EQ(second.get(), kNoIdentities);
  EXPECT_TRUE(::IsWindowVisible(login)) << "the first dialog stays open";
  EXPECT_EQ(countWindows(L"KovraZevUserCredentialsDialog"), 1);
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout) << "the first request waits for its login";

  fillAndConfirm(login, {{100, "alice"}, {101, "alice-test-password"}});
  if (first.wait_for(90s) != std::future_status::ready) {
    ADD_FAILURE() << "first request not answered";
    ::ExitProcess(1);
  }
  EXPECT_TRUE(holdsCertificate(first.get()));
}

// Real OpenSSH through the window agent: socat serves a Unix socket whose
// every connection runs the bridge under wine; ssh-add lists the agent's
// certificate and ssh logs in with it to a loopback sshd that trusts the
// server's SSH CA for the certificate's principals.
TEST_F(AgentServerTest, OpenSshListsTheCertificateAndLogsInThroughTheBridge) {
  const char* build = std::getenv("KOVRA_BUILD_DIR");
  ASSERT_NE(build, nullptr);
  AgentProcess agent(server_->BaseUrl());
  ASSERT_TRUE(agent.started());
  HWND window = waitForWindow(L"Pageant", L"Pageant");
  ASSERT_NE(window, nullptr) << "no Pageant window";
  ASSERT_FALSE(logInThroughDialogs(window, {"alice", "alice-test-password", nullptr}).empty());

  const std::string d = dir_;
  writeFile(d + "/relay.sh",
            "cd '" + d + "' || exit 1\n"
            "socat UNIX-LISTEN:agent.sock,fork,mode=600 EXEC:\"'" + build + "/wine-run' '" + build +
                "/kovra-agent-windows/kovra-pageant-bridge.exe'\",pipes </dev/null >socat.log 2>&1 &\n"
            "echo $! > socat.pid\n"
            "for i in $(seq 100); do [ -S agent.sock ] && exit 0; sleep 0.1; done; exit 1\n");
  ASSERT_EQ(kovra::testing::RunHostCommand("sh '" + d + "/relay.sh'"), 0);
  std::string listed;
  ASSERT_EQ(kovra::testing::RunHostCommand("SSH_AUTH_SOCK='" + d + "/agent.sock' ssh-add -l", &listed), 0);
  EXPECT_NE(listed.find("521 SHA256:"), std::string::npos) << listed;
  EXPECT_NE(listed.find("(ECDSA-CERT)"), std::string::npos) << listed;

  writeFile(d + "/sshd.sh",
            "set -e\ncd '" + d + "'\n"
            "[ \"$(id -u)\" != 0 ] || mkdir -p /run/sshd\n"
            "ssh-keygen -q -t ed25519 -N '' -f host_key\n"
            "SSH_AUTH_SOCK=agent.sock ssh-add -L | grep -- -cert- > agent-cert.pub\n"
            "ssh-keygen -Lf agent-cert.pub | sed -n '/Principals:/,/Critical Options:/p' | sed '1d;$d' "
            "| tr -d ' \\t' > principals\n"
            "port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind((\"127.0.0.1\", 0)); "
            "print(s.getsockname()[1])')\n"
            "cat > sshd_config <<EOF\nPort $port\nListenAddress 127.0.0.1\nHostKey $PWD/host_key\n"
            "PidFile $PWD/sshd.pidfile\nAuthorizedKeysFile none\nTrustedUserCAKeys " + server_->SshCaPubPath() +
            "\nAuthorizedPrincipalsFile $PWD/principals\nPubkeyAuthentication yes\nPasswordAuthentication no\n"
            "KbdInteractiveAuthentication no\nUsePAM no\nStrictModes no\nPermitRootLogin yes\n"
            "AllowUsers $(id -un)\nLogLevel VERBOSE\nEOF\n"
            "/usr/sbin/sshd -D -e -f $PWD/sshd_config </dev/null >sshd.out 2>sshd.log &\n"
            "echo $! > sshd.pid\n"
            "for i in $(seq 100); do grep -q 'Server listening' sshd.log && break; sleep 0.1; done\n"
            "ssh -F /dev/null -p $port -o BatchMode=yes -o StrictHostKeyChecking=no "
            "-o UserKnownHostsFile=/dev/null -o IdentityAgent=$PWD/agent.sock -o IdentityFile=/dev/null "
            "-o LogLevel=ERROR $(id -un)@127.0.0.1 echo logged-in-through-pageant\n");
  std::string out;
  EXPECT_EQ(kovra::testing::RunHostCommand("sh '" + d + "/sshd.sh' 2>&1", &out), 0) << out;
  EXPECT_NE(out.find("logged-in-through-pageant"), std::string::npos) << out << readFile(d + "/sshd.log");
}

// A second agent beside a running one says so and ends.
TEST(AgentStartTest, RefusesToStartBesideAnotherPageantWindow) {
  AgentProcess first("kovra");
  ASSERT_TRUE(first.started());
  ASSERT_NE(waitForWindow(L"Pageant", L"Pageant"), nullptr);
  AgentProcess second("kovra");
  ASSERT_TRUE(second.started());
  EXPECT_EQ(confirmErrorBox(), L"SSH agent already running");
  EXPECT_EQ(second.WaitExit(20000), std::optional<DWORD>(0));
}

}  // namespace
}  // namespace kovra::agentwin

namespace kovra::agentwin {
namespace {

// With no server configured the agent still starts; a request that needs a
// login says the server is missing and gets no certificate.
TEST(AgentStartTest, WithoutServerARequestSaysTheServerIsMissing) {
  AgentProcess agent("kovra");
  ASSERT_TRUE(agent.started());
  HWND window = waitForWindow(L"Pageant", L"Pageant");
  ASSERT_NE(window, nullptr);
  auto identities = std::async(std::launch::async, [window] { return roundTrip(window, Bytes{11}); });
  EXPECT_EQ(confirmErrorBox(), L"Kovra Server URL missing from settings");
  ASSERT_EQ(identities.wait_for(60s), std::future_status::ready);
  const Bytes reply = identities.get();
  const std::string text(reply.begin(), reply.end());
  EXPECT_EQ(text.find("-cert-v01@openssh.com"), std::string::npos) << "a certificate without a login";
}

}  // namespace
}  // namespace kovra::agentwin

// The registry: the agent's settings written by the settings dialog and read
// at the next start, its connect commands, and PuTTY's saved sessions that
// follow the user's targets while the user's own sessions stay as they were.
namespace kovra::agentwin {
namespace {

// Every value of a key: name, type and the stored bytes.
using RegistryValues = std::map<std::wstring, std::pair<DWORD, Bytes>>;

RegistryValues snapshotValues(const std::string& path) {
  RegistryValues values;
  auto key = w32::RegOpenKeyExW(HKEY_CURRENT_USER, path, 0, KEY_READ);
  if (!key) return values;
  for (DWORD index = 0;; ++index) {
    std::wstring name(16384, L'\0');
    DWORD name_length = static_cast<DWORD>(name.size());
    Bytes data(65536);
    DWORD size = static_cast<DWORD>(data.size());
    DWORD type = 0;
    if (::RegEnumValueW(key->get(), index, name.data(), &name_length, nullptr, &type, data.data(), &size) !=
        ERROR_SUCCESS) {
      break;
    }
    data.resize(size);
    values[name.substr(0, name_length)] = {type, std::move(data)};
  }
  return values;
}

std::string sessionPath(const std::string& name) { return std::string(kPuttySessionsKeyPath) + "\\" + name; }

// The sessions the agent holds now: marked, and not saved by the user.
std::set<std::string> agentSessions() {
  std::set<std::string> names;
  auto key = w32::RegOpenKeyExW(HKEY_CURRENT_USER, kPuttySessionsKeyPath, 0, KEY_READ);
  if (!key) return names;
  for (DWORD index = 0;; ++index) {
    auto name = w32::RegEnumKeyExW(key->get(), index);
    if (!name || name->empty()) break;
    if (w32::RegGetValueString(key->get(), *name, kManagedValue) &&
        !w32::RegGetValueString(key->get(), *name, kPuttyFontValue)) {
      names.insert(*name);
    }
  }
  return names;
}

bool sessionExists(const std::string& name) {
  return w32::RegOpenKeyExW(HKEY_CURRENT_USER, sessionPath(name), 0, KEY_READ).has_value();
}

void writeSession(const std::string& name, const std::vector<std::pair<std::string, std::string>>& strings,
                  uint32_t port) {
  auto key = w32::RegCreateKeyEx(HKEY_CURRENT_USER, sessionPath(name), "", 0, KEY_ALL_ACCESS);
  ASSERT_TRUE(key) << key.error().Message();
  for (const auto& [value, data] : strings) ASSERT_TRUE(w32::RegSetValueString(key->get(), value, data));
  ASSERT_TRUE(w32::RegSetValueDWord(key->get(), "PortNumber", port));
  const Bytes colours{0, 43, 54, 255};
  ASSERT_TRUE(w32::RegSetValueData(key->get(), "Colour0", colours));
}

struct ExpectedSession {
  std::string name;
  std::string host_name;
  uint32_t port;
  std::string user_name;
};

// Every value the agent writes, as PuTTY reads them.
void expectSession(const ExpectedSession& e) {
  SCOPED_TRACE(e.name);
  const std::string path = sessionPath(e.name);
  EXPECT_EQ(w32::RegGetValueString(HKEY_CURRENT_USER, path, kManagedValue).value_or("<none>"), "true");
  EXPECT_EQ(w32::RegGetValueString(HKEY_CURRENT_USER, path, "Protocol").value_or("<none>"), "ssh");
  EXPECT_EQ(w32::RegGetValueString(HKEY_CURRENT_USER, path, "Hostname").value_or("<none>"), e.host_name);
  EXPECT_EQ(w32::RegGetValueDWord(HKEY_CURRENT_USER, path, "PortNumber").value_or(0), e.port);
  EXPECT_EQ(w32::RegGetValueString(HKEY_CURRENT_USER, path, "UserName").value_or("<none>"), e.user_name);
}

// A host of the server's host store with SSH accounts for the given roles.
nlohmann::json sshHost(const std::string& id, const std::string& address, int port,
                       const std::vector<std::pair<std::string, std::string>>& accounts) {
  nlohmann::json principals = nlohmann::json::array();
  for (const auto& [principal, role] : accounts) {
    principals.push_back({{"principal", principal}, {"roles", {role}}, {"ssh", {{"shell", true}}}});
  }
  return {{"id", id},
          {"common_name", id},
          {"addresses", {address}},
          {"services", {{{"service", "SSH"}, {"address", address}, {"port", port}}}},
          {"principals", principals}};
}

// The host store of the shared server, put back after the test.
class RegistryServerTest : public AgentServerTest {
 protected:
  void SetUp() override {
    AgentServerTest::SetUp();
    auto scenario = server_->Scenario();
    ASSERT_TRUE(scenario) << scenario.error().Message();
    hosts_ = (*scenario)["hosts"];
  }
  void TearDown() override {
    (void)server_->PatchScenario({{"hosts", hosts_}});
    AgentServerTest::TearDown();
  }

  nlohmann::json hosts_;
};

TEST_F(RegistryServerTest, PuttySessionsFollowTheTargetsAndTheUsersOwnStayUnchanged) {
  (void)w32::RegDeleteTreeW(HKEY_CURRENT_USER, kPuttySessionsKeyPath);
  // The user's own session; one the agent made that the user then saved in
  // PuTTY (it holds "Font"); one the agent left behind, whose marker holds
  // any text at all.
  writeSession("my server", {{"Hostname", "example.test"}, {"Font", "Consolas"}, {"UserName", "me"}}, 2022);
  writeSession("kept@saved.test", {{kManagedValue, "true"}, {"Hostname", "saved.test"}, {"Font", "Courier"}}, 22);
  writeSession("stale@gone.test", {{kManagedValue, "yes"}, {"Hostname", "gone.test"}}, 22);
  const RegistryValues own = snapshotValues(sessionPath("my server"));
  const RegistryValues saved = snapshotValues(sessionPath("kept@saved.test"));
  ASSERT_EQ(own.size(), 5u);

  ASSERT_TRUE(server_->PatchScenario(
      {{"hosts",
        {sshHost("host-s1", "10.0.0.1", 22, {{"alice", "role-dev"}, {"root", "role-admin"}}),
         sshHost("host-s2", "fe80::1", 2222, {{"admin", "role-dev"}, {"nobody", "role-nobody"}})}}}));
  AgentProcess agent(server_->BaseUrl());
  ASSERT_TRUE(agent.started());
  HWND window = waitForWindow(L"Pageant", L"Pageant");
  ASSERT_NE(window, nullptr);
  ASSERT_FALSE(logInThroughDialogs(window, {"alice", "alice-test-password", nullptr}).empty());

  const std::set<std::string> first{"alice@10.0.0.1", "root@10.0.0.1", "admin@[fe80::1]:2222"};
  EXPECT_TRUE(eventually([&] { return agentSessions() == first; }))
      << "sessions: " << ::testing::PrintToString(agentSessions());
  for (const ExpectedSession& e : {ExpectedSession{"alice@10.0.0.1", "10.0.0.1", 22, "alice"},
                                   ExpectedSession{"root@10.0.0.1", "10.0.0.1", 22, "root"},
                                   ExpectedSession{"admin@[fe80::1]:2222", "fe80::1", 2222, "admin"}}) {
    expectSession(e);
  }
  EXPECT_FALSE(sessionExists("stale@gone.test"));

  // The next login writes what the server grants then: a moved port, a host
  // gone.
  ASSERT_TRUE(server_->PatchScenario({{"hosts", {sshHost("host-s1", "10.0.0.1", 2200, {{"alice", "role-dev"}})}}}));
  ::PostMessageW(window, WM_COMMAND, 0x30, 0);
  HWND login = waitForWindow(L"KovraZevUserCredentialsDialog", L"Kovra Login");
  ASSERT_NE(login, nullptr) << "no login dialog";
  fillAndConfirm(login, {{100, "alice"}, {101, "alice-test-password"}});
  const std::set<std::string> second{"alice@10.0.0.1:2200"};
  EXPECT_TRUE(eventually([&] { return agentSessions() == second; }))
      << "sessions: " << ::testing::PrintToString(agentSessions());
  expectSession({"alice@10.0.0.1:2200", "10.0.0.1", 2200, "alice"});
  EXPECT_EQ(snapshotValues(sessionPath("my server")), own);
  EXPECT_EQ(snapshotValues(sessionPath("kept@saved.test")), saved);

  // At exit the agent's sessions go; the user's stay as they were.
  agent.Stop();
  EXPECT_EQ(agentSessions(), std::set<std::string>{});
  EXPECT_EQ(snapshotValues(sessionPath("my server")), own);
  EXPECT_EQ(snapshotValues(sessionPath("kept@saved.test")), saved);
}

// The settings dialog, opened from the menu: its controls, an endpoint test
// against the server, and OK storing what the test found. The next start
// without -kovra reads the stored endpoint and certificate and logs in.
TEST_F(RegistryServerTest, SettingsDialogStoresTheEndpointThatTheNextStartUses) {
  {
    auto key = OpenAgentKey();
    ASSERT_TRUE(key) << key.error().Message();
    for (const char* value : {kEndpointValue, kProbeStatusValue}) (void)w32::RegDeleteValue(key->get(), value);
  }
  auto missing = ReadStoredEndpoint();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(w32::ErrFileNotFound()));

  {
    AgentProcess agent("kovra");
    ASSERT_TRUE(agent.started());
    HWND window = waitForWindow(L"Pageant", L"Pageant");
    ASSERT_NE(window, nullptr);
    ::PostMessageW(window, WM_COMMAND, 0x40, 0);
    HWND dialog = waitForWindow(L"KovraZevSettingsDialog", L"Kovra Settings");
    ASSERT_NE(dialog, nullptr) << "no settings dialog";
    ASSERT_TRUE(eventually([&] { return ::GetDlgItem(dialog, IDCANCEL) != nullptr; }, 10s));
    // Nothing tested yet: no certificate to view.
    EXPECT_FALSE(::IsWindowVisible(::GetDlgItem(dialog, 102)));

    const std::wstring url = wide(server_->BaseUrl());
    ::SendMessageW(::GetDlgItem(dialog, 100), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(url.c_str()));
    ::SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(101, BN_CLICKED), reinterpret_cast<LPARAM>(::GetDlgItem(dialog, 101)));
    HWND ok = ::GetDlgItem(dialog, IDOK);
    ASSERT_TRUE(eventually([&] { return ::IsWindowEnabled(ok) || ::FindWindowW(nullptr, L"Kovra Agent Error"); }));
    ASSERT_EQ(::FindWindowW(nullptr, L"Kovra Agent Error"), nullptr) << "endpoint test failed";
    const bool view_shown = ::IsWindowVisible(::GetDlgItem(dialog, 102));
    keepPicture(dialog, "settings");
    if (view_shown) {
      // View: the system's viewer of the certificate the test captured.
      ::PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(102, BN_CLICKED), reinterpret_cast<LPARAM>(::GetDlgItem(dialog, 102)));
      HWND viewer = waitForWindow(nullptr, L"Certificate", 20s);
      EXPECT_NE(viewer, nullptr) << "no certificate viewer";
      if (viewer != nullptr) {
        keepPicture(viewer, "certificate");
        ::PostMessageW(viewer, WM_COMMAND, IDCANCEL, 0);
        EXPECT_TRUE(eventually([] { return ::FindWindowW(nullptr, L"Certificate") == nullptr; }, 20s));
      }
    }
    ::PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(ok));
    ASSERT_TRUE(eventually([] { return ::FindWindowW(L"KovraZevSettingsDialog", nullptr) == nullptr; }, 20s));

    EXPECT_EQ(ReadStoredEndpoint().value_or("<none>"), server_->BaseUrl());
    auto key = OpenAgentKey();
    ASSERT_TRUE(key);
    auto status = w32::RegGetValueDWord(key->get(), "", kProbeStatusValue);
    ASSERT_TRUE(status) << status.error().Message();
    // The test server's CA is the test's own, not the system's: the test
    // finds the server untrusted and keeps its certificate, to trust it from
    // then on; the View button shows it.
    EXPECT_TRUE(view_shown) << "probe status " << *status;
    EXPECT_EQ(ReadStoredCertificate().has_value(), view_shown) << "probe status " << *status;
  }

  // The next start without -kovra: the stored endpoint and certificate.
  AgentProcess next("");
  ASSERT_TRUE(next.started());
  HWND window = waitForWindow(L"Pageant", L"Pageant");
  ASSERT_NE(window, nullptr);
  EXPECT_FALSE(logInThroughDialogs(window, {"alice", "alice-test-password", nullptr}).empty());
  next.Stop();
  if (auto key = OpenAgentKey()) {
    for (const char* value : {kEndpointValue, kProbeStatusValue}) (void)w32::RegDeleteValue(key->get(), value);
  }
}

// Connect commands: each usable REG_SZ value is a client; other types and
// empty texts are skipped; without a usable one, PuTTY and PSFTP.
TEST(AgentSettingsTest, ConnectCommandsTakeUsableStringsElseTheDefaults) {
  (void)w32::RegDeleteTreeW(HKEY_CURRENT_USER, kConnectCommandKeyPath);
  const ConnectCommands defaults = DefaultConnectCommands();
  EXPECT_EQ(GetConnectCommands().templates, defaults.templates);
  {
    auto key = w32::RegCreateKeyEx(HKEY_CURRENT_USER, kConnectCommandKeyPath, "", 0, KEY_ALL_ACCESS);
    ASSERT_TRUE(key) << key.error().Message();
    ASSERT_TRUE(w32::RegSetValueDWord(key->get(), "Number", 1));
    ASSERT_TRUE(w32::RegSetValueData(key->get(), "Bytes", Bytes{'p', 'u', 't', 't', 'y'}));
    ASSERT_TRUE(w32::RegSetValueString(key->get(), "Empty", ""));
    EXPECT_EQ(GetConnectCommands().templates, defaults.templates) << "no usable value";
    ASSERT_TRUE(w32::RegSetValueString(key->get(), "KiTTY", "kitty.exe -load $TARGET"));
    ASSERT_TRUE(w32::RegSetValueString(key->get(), "WinSCP", "winscp.exe $TARGET"));
  }
  const ConnectCommands commands = GetConnectCommands();
  EXPECT_EQ(std::set<std::string>(commands.names.begin(), commands.names.end()),
            (std::set<std::string>{"KiTTY", "WinSCP"}));
  EXPECT_EQ(commands.templates, (std::map<std::string, std::string>{{"KiTTY", "kitty.exe -load $TARGET"},
                                                                    {"WinSCP", "winscp.exe $TARGET"}}));
  EXPECT_EQ(*ConnectWords(commands, "KiTTY", "alice@10.0.0.1"),
            (std::vector<std::string>{"kitty.exe", "-load", "alice@10.0.0.1"}));
  (void)w32::RegDeleteTreeW(HKEY_CURRENT_USER, kConnectCommandKeyPath);
}

// The settings dialog and the About box as the menu opens them: window class,
// title, size and styles, and each control's class, text, place in the
// client area (W and B its right and bottom) and style.
TEST(AgentDialogTest, MenuOpensDialogsWithTheirLayout) {
  struct DialogCase {
    UINT command;
    DialogLayout layout;
    const char* picture;  // kept under this name, or null
  };
  const std::vector<DialogCase> cases{
      {0x40,
       {L"KovraZevSettingsDialog", L"Kovra Settings", 350, 230,
        [](int w, int b) {
          return std::vector<Control>{
              {102, L"Button", L"View", 285, 80, 40, 20, 0x40018000},  // hidden: no certificate held
              {100, L"Edit", L"", 20, 110, 255, 20, kFirstEditStyle},
              {101, L"Button", L"Set", 285, 110, 40, 20, kButtonStyle},
              {IDOK, L"Button", L"OK", w - 171, b - 32, 80, 25, kDefaultButtonStyle},
              {IDCANCEL, L"Button", L"Cancel", w - 87, b - 32, 80, 25, kButtonStyle}};
        }},
       nullptr},
      {0x20,
       {L"KovraZevAboutDialog", L"About Kovra Agent", 480, 290,
        [](int w, int b) {
          return std::vector<Control>{{IDOK, L"Button", L"OK", (w - 80) / 2, b - 39, 80, 25, kButtonStyle}};
        }},
       "about"},
  };
  // No certificate held, so the settings dialog shows no View button.
  if (auto key = OpenAgentKey()) {
    for (const char* value : {kEndpointValue, kProbeStatusValue, kCertificateValue}) {
      (void)w32::RegDeleteValue(key->get(), value);
    }
  }
  AgentProcess agent("kovra");
  ASSERT_TRUE(agent.started());
  HWND window = waitForWindow(L"Pageant", L"Pageant");
  ASSERT_NE(window, nullptr);
  for (const DialogCase& d : cases) {
    SCOPED_TRACE(::testing::Message() << "menu command 0x" << std::hex << d.command);
    ::PostMessageW(window, WM_COMMAND, d.command, 0);
    HWND dialog = waitForWindow(d.layout.cls, d.layout.title, 20s);
    ASSERT_NE(dialog, nullptr);
    expectLayout(dialog, d.layout);
    if (d.picture != nullptr) keepPicture(dialog, d.picture);
    ::PostMessageW(dialog, WM_CLOSE, 0, 0);
    EXPECT_TRUE(eventually([&] { return ::FindWindowW(d.layout.cls, nullptr) == nullptr; }, 20s));
  }
}

// The tray icon: a right click opens the menu with its bottom-right corner
// at the cursor (its picture is kept with the taskbar's notification area
// below it); a double click runs the default item, About.
TEST(AgentDialogTest, TrayIconRightClickShowsTheMenuAtTheCursorAndDoubleClickShowsAbout) {
  AgentProcess agent("kovra");
  ASSERT_TRUE(agent.started());
  HWND window = waitForWindow(L"Pageant", L"Pageant");
  ASSERT_NE(window, nullptr);
  const int screen_width = ::GetSystemMetrics(SM_CXSCREEN);
  const int screen_height = ::GetSystemMetrics(SM_CYSCREEN);
  const POINT cursor{screen_width - 30, screen_height - 20};
  ASSERT_TRUE(::SetCursorPos(cursor.x, cursor.y));

  ::PostMessageW(window, 0x8006, 1, WM_RBUTTONUP);
  HWND menu = nullptr;
  ASSERT_TRUE(eventually(
      [&] {
        menu = ::FindWindowW(L"#32768", nullptr);
        return menu != nullptr && ::IsWindowVisible(menu);
      },
      20s))
      << "no popup menu";
  RECT place = {};
  ::GetWindowRect(menu, &place);
  EXPECT_EQ(place.right, cursor.x);
  EXPECT_EQ(place.bottom, cursor.y);
  EXPECT_GT(place.bottom - place.top, 5 * 10) << "five items";
  keepPicture(RECT{place.left - 20, place.top - 20, screen_width, screen_height}, "tray-menu");
  ::PostMessageW(menu, WM_KEYDOWN, VK_ESCAPE, 0);
  EXPECT_TRUE(eventually([] {
    HWND open = ::FindWindowW(L"#32768", nullptr);
    return open == nullptr || !::IsWindowVisible(open);
  }, 20s)) << "the menu stays open";

  ::PostMessageW(window, 0x8006, 1, WM_LBUTTONDBLCLK);
  HWND about = waitForWindow(L"KovraZevAboutDialog", L"About Kovra Agent", 20s);
  ASSERT_NE(about, nullptr) << "no About dialog after a double click";
  ::PostMessageW(about, WM_CLOSE, 0, 0);
  EXPECT_TRUE(eventually([] { return ::FindWindowW(L"KovraZevAboutDialog", nullptr) == nullptr; }, 20s));
}

// The entries of a combo box of another process.
std::vector<std::wstring> comboEntries(HWND combo) {
  std::vector<std::wstring> entries;
  const LRESULT count = ::SendMessageW(combo, CB_GETCOUNT, 0, 0);
  for (LRESULT i = 0; i < count; ++i) {
    wchar_t text[256] = {};
    if (::SendMessageW(combo, CB_GETLBTEXTLEN, static_cast<WPARAM>(i), 0) >= 256) return {};
    ::SendMessageW(combo, CB_GETLBTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(text));
    entries.emplace_back(text);
  }
  return entries;
}

// Chooses `entry` in a list of the connections dialog as the user does: the
// selection, then its change notification.
void choose(HWND dialog, int id, const std::wstring& entry) {
  HWND combo = ::GetDlgItem(dialog, id);
  const std::vector<std::wstring> entries = comboEntries(combo);
  const auto at = std::find(entries.begin(), entries.end(), entry);
  ASSERT_NE(at, entries.end()) << "no entry " << std::string(entry.begin(), entry.end()) << " in list " << id;
  ::SendMessageW(combo, CB_SETCURSEL, static_cast<WPARAM>(at - entries.begin()), 0);
  ::SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(id, CBN_SELCHANGE), reinterpret_cast<LPARAM>(combo));
}

// The connect flow: the connections dialog (its layout and lists), a target
// and a client chosen, Connect; the client's command template from the
// registry runs with $TARGET replaced. The program is the fake program that
// records its arguments, so the exact command line it got is checked.
TEST_F(RegistryServerTest, ConnectRunsTheChosenClientsCommandWithTheTarget) {
  ASSERT_TRUE(server_->PatchScenario({{"hosts", {sshHost("host-c1", "10.0.0.1", 2200, {{"alice", "role-dev"}})}}}));
  const std::string recorder_path = kovra::testing::FakeProgram(dir_, "record-args");
  wchar_t full[MAX_PATH] = {};
  ASSERT_GT(::GetFullPathNameW(wide(recorder_path).c_str(), MAX_PATH, full, nullptr), 0u);
  const std::wstring wide_recorder(full);
  const std::string recorder(wide_recorder.begin(), wide_recorder.end());
  ASSERT_EQ(recorder.find(' '), std::string::npos) << "the template splits at spaces: " << recorder;
  const std::string target = "alice@10.0.0.1:2200";
  struct ConnectCase {
    const char* client;
    std::string command;
    std::vector<std::string> arguments;
  };
  const std::vector<ConnectCase> cases{
      {"Recorder", recorder + " -load $TARGET", {"-load", target}},
      // Two spaces: an empty word, passed as an empty argument.
      {"Gap", recorder + "  $TARGET", {"", target}},
      // Only a whole word is replaced.
      {"Inside", recorder + " x$TARGET $TARGET$ $TARGET", {"x$TARGET", "$TARGET$", target}},
  };
  (void)w32::RegDeleteTreeW(HKEY_CURRENT_USER, kConnectCommandKeyPath);
  {
    auto key = w32::RegCreateKeyEx(HKEY_CURRENT_USER, kConnectCommandKeyPath, "", 0, KEY_ALL_ACCESS);
    ASSERT_TRUE(key) << key.error().Message();
    for (const ConnectCase& c : cases) ASSERT_TRUE(w32::RegSetValueString(key->get(), c.client, c.command));
  }
  AgentProcess agent(server_->BaseUrl());
  ASSERT_TRUE(agent.started());
  HWND window = waitForWindow(L"Pageant", L"Pageant");
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(holdsCertificate(logInThroughDialogs(window, {"alice", "alice-test-password", nullptr})));

  bool first = true;
  for (const ConnectCase& c : cases) {
    SCOPED_TRACE(c.client);
    std::error_code gone;
    std::filesystem::remove(dir_ + "/args", gone);
    ::PostMessageW(window, WM_COMMAND, 0x50, 0);
    HWND dialog = waitForWindow(L"KovraZevConnectionSettingsDialog", L"Kovra Connections", 20s);
    ASSERT_NE(dialog, nullptr) << "no connections dialog";
    if (first) {
      expectLayout(dialog, connectionsLayout());
      // "-" first, then the user's roles.
      const std::vector<std::wstring> roles = comboEntries(::GetDlgItem(dialog, 100));
      ASSERT_FALSE(roles.empty());
      EXPECT_EQ(roles.front(), L"-");
      EXPECT_NE(std::find(roles.begin(), roles.end(), L"developers"), roles.end()) << roles.size() << " roles";
      EXPECT_EQ(comboEntries(::GetDlgItem(dialog, 101)), (std::vector<std::wstring>{L"-", wide(target)}));
      std::set<std::wstring> clients;
      for (const std::wstring& entry : comboEntries(::GetDlgItem(dialog, 102))) clients.insert(entry);
      EXPECT_EQ(clients, (std::set<std::wstring>{L"Recorder", L"Gap", L"Inside"}));
      // Nothing chosen yet: "-" as role and target, the first client.
      for (int id : {100, 101, 102}) EXPECT_EQ(::SendMessageW(::GetDlgItem(dialog, id), CB_GETCURSEL, 0, 0), 0) << id;
    } else {
      ASSERT_TRUE(eventually([&] { return ::GetDlgItem(dialog, IDCANCEL) != nullptr; }, 10s));
    }
    choose(dialog, 101, wide(target));
    choose(dialog, 102, wide(c.client));
    if (first) keepPicture(dialog, "connections");
    first = false;
    ::PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(103, BN_CLICKED), reinterpret_cast<LPARAM>(::GetDlgItem(dialog, 103)));
    ASSERT_TRUE(eventually([] { return ::FindWindowW(L"KovraZevConnectionSettingsDialog", nullptr) == nullptr; }, 20s));
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(dir_ + "/args"); }, 20s))
        << "the client did not run; error box: " << (::FindWindowW(nullptr, L"Kovra Agent Error") ? "yes" : "no");
    const std::string recorded = readFile(dir_ + "/args");
    std::vector<std::string> arguments;
    for (size_t at = 0; at < recorded.size();) {
      const size_t end = recorded.find('\0', at);
      if (end == std::string::npos) break;
      arguments.push_back(recorded.substr(at, end - at));
      at = end + 1;
    }
    EXPECT_EQ(arguments, c.arguments);
  }
  EXPECT_EQ(::FindWindowW(nullptr, L"Kovra Agent Error"), nullptr);
  (void)w32::RegDeleteTreeW(HKEY_CURRENT_USER, kConnectCommandKeyPath);
}

}  // namespace
}  // namespace kovra::agentwin

// Figures, not a timed test: runs only with KOVRA_WINDOWS_BENCH set, e.g.
//   KOVRA_WINDOWS_BENCH=1 scripts/test-windows -R WindowMessagesAgainstTheCore
// Identities and sign round trips per second through WM_COPYDATA to the
// logged-in agent program, against the same requests to the agent core in
// this process (logged in to the same server, same key type); and the
// agent program's working set when idle and after the requests.
namespace kovra::agentwin {
namespace {

// Requests per second of `request` run `count` times.
double perSecond(int count, const std::function<bool()>& request) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    if (!request()) return 0;
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return count / took.count();
}

size_t workingSet(HANDLE process) {
  PROCESS_MEMORY_COUNTERS counters = {};
  counters.cb = sizeof(counters);
  return ::K32GetProcessMemoryInfo(process, &counters, sizeof(counters)) ? counters.WorkingSetSize : 0;
}

// The first P-521 certificate in an identities answer, or empty.
Bytes firstCertificate(const Bytes& identities) {
  secsh::Reader r{std::span<const uint8_t>(identities)};
  if (r.ReadU8().value_or(0) != 12) return {};
  const uint32_t count = r.ReadU32().value_or(0);
  for (uint32_t i = 0; i < count; ++i) {
    auto blob = r.ReadString();
    auto comment = r.ReadText();
    if (!blob || !comment) return {};
    secsh::Reader k{std::span<const uint8_t>(*blob)};
    if (auto type = k.ReadText(); type && *type == "ecdsa-sha2-nistp521-cert-v01@openssh.com") return *blob;
  }
  return {};
}

Bytes signRequest(const Bytes& certificate) {
  secsh::Writer request;
  request.WriteU8(13);
  request.WriteString(certificate);
  request.WriteString(std::string_view("data to sign for the benchmark"));
  request.WriteU32(0);
  return request.bytes();
}

class AgentBenchmark : public AgentServerTest {
 protected:
  void SetUp() override {
    if (std::getenv("KOVRA_WINDOWS_BENCH") == nullptr) GTEST_SKIP() << "set KOVRA_WINDOWS_BENCH to run";
    AgentServerTest::SetUp();
  }
};

TEST_F(AgentBenchmark, WindowMessagesAgainstTheCoreInProcess) {
  constexpr int kIdentities = 200;
  constexpr int kSigns = 200;
  AgentProcess agent(server_->BaseUrl());
  ASSERT_TRUE(agent.started());
  HWND window = waitForWindow(L"Pageant", L"Pageant");
  ASSERT_NE(window, nullptr);
  std::this_thread::sleep_for(2s);
  const size_t idle = workingSet(agent.process());
  const Bytes listed = logInThroughDialogs(window, {"alice", "alice-test-password", nullptr});
  const Bytes certificate = firstCertificate(listed);
  ASSERT_FALSE(certificate.empty());
  const Bytes sign = signRequest(certificate);
  const double window_identities =
      perSecond(kIdentities, [&] { return roundTrip(window, Bytes{11}).size() > 5; });
  const double window_signs = perSecond(kSigns, [&] { return roundTrip(window, sign).size() > 5; });
  const size_t after = workingSet(agent.process());

  // The core in this process: the same clients, key type and login.
  auto pem = crypto::DecodePem(readFile(server_->CaPemPath()), 1);
  ASSERT_TRUE(pem && !pem->empty());
  auto clients = MakeAPIClient(server_->BaseUrl(), (*pem)[0].bytes);
  ASSERT_TRUE(clients) << clients.error().Message();
  auto id = model::UUIDv4();
  ASSERT_TRUE(id);
  auto key = secsh::GenerateEcdsaKey(*id, "Agent-bench", "Kovra Agent ephemeral key", "nistp521");
  ASSERT_TRUE(key) << key.error().Message();
  std::shared_ptr<const secsh::PrivateKey> shared_key = std::move(*key);
  auto login = clients->oauth->Login("alice", "alice-test-password");
  ASSERT_TRUE(login) << login.error().Message();
  auto authorizer = std::make_shared<authorizer::AgentAuthorizer>(clients->oauth);
  agent::Agent::Options options;
  options.ApiClient = clients->ca;
  options.Key = shared_key;
  options.IdTypes = 5;
  options.RestClient = clients->rest;
  options.TokenProvider = clients->oauth;
  options.Authorizer = authorizer;
  options.Version = "bench";
  std::shared_ptr<agent::Agent> core = agent::Agent::New(std::move(options));
  agent::Context context;
  context.AddPrivateKey(shared_key);
  auto core_request = [&](const Bytes& body) -> Bytes {
    auto reply = AgentMessageLoop(*core, context, authorizer, body);
    return reply ? *reply : Bytes{};
  };
  const Bytes core_listed = core_request(Bytes{11});
  // The frame's length, then the body.
  ASSERT_GT(core_listed.size(), 4u);
  const Bytes core_certificate = firstCertificate(Bytes(core_listed.begin() + 4, core_listed.end()));
  ASSERT_FALSE(core_certificate.empty());
  const Bytes core_sign = signRequest(core_certificate);
  const double core_identities = perSecond(kIdentities, [&] { return core_request(Bytes{11}).size() > 9; });
  const double core_signs = perSecond(kSigns, [&] { return core_request(core_sign).size() > 9; });

  std::cout << std::fixed;
  std::cout.precision(1);
  std::cout << "identities/s: window messages " << window_identities << ", core in-process " << core_identities
            << ", ratio " << window_identities / core_identities << "\n";
  std::cout << "sign/s:       window messages " << window_signs << ", core in-process " << core_signs
            << ", ratio " << window_signs / core_signs << "\n";
  std::cout << "agent working set: idle " << idle / 1024 << " KiB, after " << kIdentities + kSigns
            << " requests " << after / 1024 << " KiB; this test program's own, for scale: "
            << workingSet(::GetCurrentProcess()) / 1024 << " KiB\n";
  EXPECT_GT(window_identities, 0);
  EXPECT_GT(window_signs, 0);
}

}  // namespace
}  // namespace kovra::agentwin
