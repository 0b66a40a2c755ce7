/*
 * Runs the agent as a tray icon with a hidden window that serves both the user's menu and requests
 * sent by other programs. Run creates window, icon and menu, then pumps messages; handleMessage
 * sends copy-data requests to answer and menu choices to runCommand. Both may lead to login, which
 * asks for credentials and refreshes the PuTTY sessions. Clients, authorizer and agent are built
 * as one set and replaced together when the endpoint changes, while the key and its context last
 * as long as the object. Code that stays busy across a dialog therefore holds its own shared
 * pointer to the agent.
 */
#include "kovra-agent-windows/tray_agent.h"

#include <fmt/format.h>

#include "authorizer/errors.h"
#include "kovra-agent-windows/agent_message_loop.h"
#include "kovra-agent-windows/connect_command.h"
#include "kovra-agent-windows/copy_data.h"
#include "kovra-agent-windows/dialog_model.h"
#include "kovra-agent-windows/dialogs/dialogs.h"
#include "kovra-agent-windows/launch.h"
#include "kovra-agent-windows/putty_sessions.h"
#include "kovra-agent-windows/registry_settings.h"
#include "kovra-agent-windows/w32/system_error.h"
#include "kovra-agent-windows/w32/window.h"
#include "secsh/agent/clients/server_services.h"
#include "secsh/agent/http/https_client.h"
#include "secsh/public_key.h"
#include "utils/logging/std_log.h"
#include "version/version.h"

namespace kovra::agentwin {
namespace {

// Client programs look the agent up by this window class and title, so neither can change without
// them losing it. Run registers the class with its own wide literal, which must stay equal to this
// one.
constexpr char kWindowClass[] = "Pageant";
constexpr char kWindowTitle[] = "Pageant";
constexpr UINT kTrayIconId = 1;
constexpr UINT kPopupFlags = TPM_RIGHTBUTTON | TPM_RIGHTALIGN | TPM_BOTTOMALIGN;  // 0x2A

// The window procedure is a plain callback with no object argument, so it finds the agent through
// this slot. It is null until a constructor has finished its work.
TrayAgent*& instanceSlot() {
  static TrayAgent* instance = nullptr;
  return instance;
}

const Error& errNoServer() {
  static const Error err = Error::New("Kovra Server URL missing from settings");
  return err;
}

// The tray icon record: size 828 (the whole record), classic callback form.
NOTIFYICONDATAW trayRecord(HWND window) {
  NOTIFYICONDATAW data = {};
  data.cbSize = sizeof(data);
  data.hWnd = window;
  // Window and ID together identify the icon, so the record built for removal matches the one that
  // was added.
  data.uID = kTrayIconId;
  return data;
}

}  // namespace

// The HTTPS client is shared: login and server services go through the same one, and the services
// also get the OAuth client. An error here has touched no agent state, since the result is only a
// bundle of new clients.
Result<ApiClients> MakeAPIClient(const std::string& endpoint, const std::optional<std::vector<uint8_t>>& certificate) {
  const std::string user_agent = fmt::format("Kovra-SSH-Agent/{}", version::Version());
  // "kovra" (or nothing) names no server: the clients are made without one,
  // so the agent starts and the flows that need the server say it is missing.
  auto https = agent::http::NewAgentHttpsClient(IsNoServer(endpoint) ? "" : endpoint, user_agent);
  if (!https) return Fail(https.error());
  if (certificate) (void)(*https)->AddRootCA(*certificate);  // a certificate that does not load is ignored
  auto oauth = std::make_shared<agent::clients::AgentOAUTHClient>(*https, "kovra-ui", "", "/oauth-callback", "S256");
  auto services = agent::clients::MakeServerServices(*https, oauth);
  if (!services) return Fail(services.error());
  return ApiClients{services->directory, oauth, services->ca};
}

TrayAgent::TrayAgent(HINSTANCE instance, HICON icon, ProcessSids sids, std::shared_ptr<const secsh::PrivateKey> key,
                     ApiClients clients)
    : instance_(instance), icon_(icon), sids_(std::move(sids)), key_(std::move(key)) {
  // These members and not the parameters are used from here on, as the parameters have been moved
  // from. The key must be in place before buildAgent, which puts it into the agent's options.
  context_.AddPrivateKey(key_);
  buildAgent(std::move(clients));
  instanceSlot() = this;
}

TrayAgent* TrayAgent::Instance() { return instanceSlot(); }

// Replaces clients, authorizer and agent in that order, because each is made from the ones before
// it. Old objects live on while a running call still holds a shared pointer to them.
void TrayAgent::buildAgent(ApiClients clients) {
  clients_ = std::move(clients);
  authorizer_ = std::make_shared<authorizer::AgentAuthorizer>(clients_.oauth);
  agent::Agent::Options options;
  options.ApiClient = clients_.ca;
  options.Key = key_;
  options.IdTypes = 5;
  options.RestClient = clients_.rest;
  options.TokenProvider = clients_.oauth;
  options.Authorizer = authorizer_;
  options.Version = std::string(version::Version());
  agent_ = agent::Agent::New(std::move(options));
}

Status TrayAgent::SetAPIEndpoint(const std::string& endpoint, const std::optional<std::vector<uint8_t>>& certificate) {
  // If the new clients cannot be made, the function returns before buildAgent and the current
  // agent keeps working.
  auto clients = MakeAPIClient(endpoint, certificate);
  if (!clients) return Fail(clients.error());
  // The old session goes with the old clients; the key and its context stay.
  buildAgent(std::move(*clients));
  return {};
}

// Asks for a login first when there is no session. A failed or cancelled login does not end the
// request: it still goes to the message loop, which produces the reply.
Result<std::vector<uint8_t>> TrayAgent::answer(std::span<const uint8_t> body) {
  if (!clients_.oauth->Status()) {
    if (auto st = login(); !st) ShowError(st.error().Message());
  }
  // The agent may have been replaced inside the dialog: hold this one.
  std::shared_ptr<agent::Agent> current = agent_;
  return AgentMessageLoop(*current, context_, authorizer_, body);
}

// Logs in with a password and, if the server asks for it, a challenge response, then rewrites the
// PuTTY sessions from the user's targets. Cancelling the credentials dialog counts as success, so
// callers show no error for it.
Status TrayAgent::login() {
  const std::string base_url = clients_.rest ? clients_.rest->GetBaseURL() : "";
  if (IsNoServer(base_url)) return Fail(errNoServer());
  auto credentials = GetUserCredentials(instance_, ServerLabel(base_url));
  if (!credentials) return {};
  // Held for the whole exchange: the challenge dialog may let the endpoint change, and the
  // response must go to the client that received the challenge.
  std::shared_ptr<agent::clients::AgentOAUTHClient> oauth = clients_.oauth;
  Status logged_in = oauth->Login(credentials->Username, credentials->Password);
  // Overwritten before the result is looked at, so none of the returns below leaves the password
  // in this buffer.
  std::fill(credentials->Password.begin(), credentials->Password.end(), '\0');
  if (!logged_in) {
    // This error means that the password step needs a second answer; any other one ends the login.
    if (!logged_in.error().Is(authorizer::ErrChallengeResponseRequired())) return logged_in;
    auto challenge = oauth->LoginChallenge();
    if (!challenge) return Fail(challenge.error());
    auto response = GetMFAAnswer(instance_, challenge->instruction, challenge->challenge, challenge->echo);
    if (response) {
      Status answered = oauth->LoginChallengeResponse(response->Answer);
      std::fill(response->Answer.begin(), response->Answer.end(), '\0');
      if (!answered) return answered;
    }
  }
  auto targets = agent_->GetTargets(-1, -1);
  if (!targets) return Fail(targets.error());
  (void)InitKovraSessionRegistry(*targets);
  return {};
}

// Gathers everything the dialog shows before opening it, so a server error is reported without a
// half-filled dialog. Cancelling returns success and changes no selection.
Status TrayAgent::connectionsDialog() {
  std::shared_ptr<agent::Agent> current = agent_;
  auto user = clients_.rest->GetLoginStatus();
  if (!user) return Fail(user.error());
  const std::string base_url = clients_.rest->GetBaseURL();
  if (IsNoServer(base_url)) return Fail(errNoServer());
  auto roles = current->GetRoles(-1, -1);
  if (!roles) return Fail(roles.error());
  auto selected_role = current->GetSelectedRole();
  auto targets = current->GetTargets(-1, -1);
  if (!targets) return Fail(targets.error());
  auto selected_target = current->GetSelectedTarget();
  const ConnectCommands commands = GetConnectCommands();
  (void)InitKovraSessionRegistry(*targets);
  auto settings = GetConnectionSettings(instance_, *user, ServerLabel(base_url), *roles, selected_role.get(),
                                        *targets, selected_target.get(), commands.names);
  if (!settings) return {};
  // The role is selected before the target, and a failure at either step returns before a client
  // program is launched.
  if (auto st = current->SelectRole(settings->Role); !st) return st;
  if (auto st = current->SelectTarget(settings->Target); !st) return st;
  if (!settings->Connect) return {};
  auto words = ConnectWords(commands, settings->Client, settings->Target);
  if (!words) return Fail(words.error());
  // The joined line serves only the messages; the launch gets the separate words.
  const std::string line = JoinWords(*words);
  if (auto st = RunAndWait(*words); !st) return Fail(fmt::format("Failed to launch {}: {}", line, st.error().Message()));
  stdlog::Printf("Launched {}\n", line);
  return {};
}

void TrayAgent::about() {
  std::shared_ptr<agent::Agent> current = agent_;
  agent::AgentStatus status = current->GetAgentStatus();
  // The placeholder for "no server" is an internal value, so the dialog gets an empty server
  // instead.
  if (status.Server == kNoServerEndpoint) {
    status.Server = "";
  } else {
    const std::string label = ServerLabel(status.Server);
    if (label != status.Server) status.Server = label;
  }
  const std::string fingerprint = secsh::Fingerprint(*key_->GetPublicKey());
  ShowAbout(instance_, fingerprint, status);
}

void TrayAgent::runCommand(UINT id) {
  switch (id) {
    // Logout comes first, while the window and the message loop still exist, and its result is
    // ignored so that an unreachable server cannot block the exit. WM_CLOSE then destroys the
    // window, WM_DESTROY posts the quit message, and the loop in Run ends.
    case kCommandExit:
      (void)clients_.oauth->Logout();
      ::SendMessageW(window_, WM_CLOSE, 0, 0);
      break;
    case kCommandAbout:
      about();
      break;
    // Unlike the login in answer, this one drops any current session first, so the user can switch
    // accounts.
    case kCommandLogin:
      (void)clients_.oauth->Logout();
      if (auto st = login(); !st) ShowError(st.error().Message());
      break;
    case kCommandSettings:
      SettingsDialog(instance_);
      break;
    case kCommandConnections:
      if (auto st = connectionsDialog(); !st) ShowError(st.error().Message());
      break;
    default:
      break;
  }
}

// Tracking a popup menu dispatches messages while it waits, so another menu request can arrive
// before the first returns. The flag makes such a request do nothing.
void TrayAgent::showMenu(int x, int y) {
  if (menu_in_progress_) return;
  // The window has to be in the foreground before tracking starts, or a click outside the menu
  // would not close it.
  menu_in_progress_ = true;
  ::SetForegroundWindow(window_);
  if (auto r = w32::TrackPopupMenu(menu_.get(), kPopupFlags, x, y, window_); !r) {
    stdlog::Printf("TrackPopupMenu: {}\n", r.error().Message());
  }
  menu_in_progress_ = false;
}

LRESULT CALLBACK TrayAgent::windowProcedure(HWND window, UINT message, WPARAM w, LPARAM l) {
  TrayAgent* self = Instance();
  if (self == nullptr) return ::DefWindowProcW(window, message, w, l);
  return self->handleMessage(window, message, w, l);
}

LRESULT TrayAgent::handleMessage(HWND window, UINT message, WPARAM w, LPARAM l) {
  switch (message) {
    case WM_DESTROY:
      ::PostQuitMessage(0);
      return 0;
    case WM_CLOSE:
      ::DestroyWindow(window);
      return 0;
    // The sender waits inside SendMessage until this returns, including the time a login dialog
    // stays open. The value returned is what the sender receives.
    case WM_COPYDATA:
      return HandleCopyData(reinterpret_cast<const COPYDATASTRUCT*>(l), sids_,
                            [this](std::span<const uint8_t> body) { return answer(body); });
    case WM_COMMAND:
    case WM_SYSCOMMAND:
      // Windows uses the low four bits of a WM_SYSCOMMAND code itself, so they are cleared: 0x13
      // is treated as 0x10. The command IDs must therefore have these bits zero to be matched in
      // runCommand.
      runCommand(static_cast<UINT>(w) & ~0xFu);
      return 0;
    case kTrayCallback:
      // In the classic callback form `l` is the mouse message itself. The cursor position is
      // posted to the window, so the menu opens from a later message and not inside the shell's
      // callback.
      if (l == WM_RBUTTONUP) {
        POINT cursor = {};
        ::GetCursorPos(&cursor);
        ::PostMessageW(window, kMenuRequest, static_cast<WPARAM>(cursor.x), static_cast<LPARAM>(cursor.y));
      } else if (l == WM_LBUTTONDBLCLK) {
        // The double-click takes whatever item Run made the default and posts it as a normal menu
        // command.
        if (auto item = w32::GetMenuDefaultItem(menu_.get(), false, 0)) {
          ::PostMessageW(window, WM_COMMAND, *item, 0);
        }
      }
      return 0;
    case kMenuRequest:
      // Narrowing to int restores negative coordinates, which occur on monitors left of or above
      // the primary one.
      showMenu(static_cast<int>(w), static_cast<int>(l));
      return 0;
    default:
      return ::DefWindowProcW(window, message, w, l);
  }
}

Status TrayAgent::addTrayIcon() {
  NOTIFYICONDATAW data = trayRecord(window_);
  data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  data.uCallbackMessage = kTrayCallback;
  data.hIcon = icon_;
  // The record starts zeroed, so the copied text is terminated.
  wcsncpy(data.szTip, L"Kovra Agent", 63);
  if (!::Shell_NotifyIconW(NIM_ADD, &data)) return Fail(w32::LastError());
  return {};
}

void TrayAgent::removeTrayIcon() {
  NOTIFYICONDATAW data = trayRecord(window_);
  ::Shell_NotifyIconW(NIM_DELETE, &data);
}

// The steps build on each other: the class before the window, the window before the icon that
// reports to it, and the menu before the loop that can open it. A failed step is logged and ends
// the function; the exit code is 0 on every path.
int TrayAgent::Run() {
  auto cursor = w32::LoadCursorResource(32512);
  if (!cursor) {
    stdlog::Printf("LoadCursor: {}\n", cursor.error().Message());
    return 0;
  }
  WNDCLASSEXW cls = {};
  cls.cbSize = sizeof(cls);
  cls.lpfnWndProc = windowProcedure;
  cls.hInstance = instance_;
  cls.hCursor = *cursor;
  cls.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  cls.lpszClassName = L"Pageant";
  if (::RegisterClassExW(&cls) == 0) {
    stdlog::Printf("RegisterClassEx: {}\n", w32::LastError().Message());
    return 0;
  }
  auto window = w32::CreateWindowEx(0, kWindowClass, kWindowTitle, WS_OVERLAPPEDWINDOW, -1, -1, 100, 100, nullptr,
                                    nullptr, instance_, nullptr);
  if (!window) {
    stdlog::Printf("CreateWindowEx: {}\n", window.error().Message());
    return 0;
  }
  // Creation already sends messages to the window procedure, at a time when window_ is not yet
  // set. That is why handleMessage works with the handle passed to it for closing and default
  // handling.
  window_ = *window;
  if (auto st = addTrayIcon(); !st) {
    stdlog::Printf("Shell_NotifyIcon: {}\n", st.error().Message());
    return 0;
  }
  menu_.reset(::CreatePopupMenu());
  struct Item {
    const char* text;
    UINT id;
  };
  for (const Item& item : {Item{"&Login", kCommandLogin}, Item{"&Connections", kCommandConnections},
                           Item{"&Settings", kCommandSettings}, Item{"&About", kCommandAbout},
                           Item{"E&xit", kCommandExit}}) {
    if (auto st = w32::AppendMenu(menu_.get(), MF_STRING, item.id, item.text); !st) {
      stdlog::Printf("AppendMenu: {}\n", st.error().Message());
      return 0;
    }
  }
  // This also decides what a double-click on the icon does.
  if (auto st = w32::SetMenuDefaultItem(menu_.get(), kCommandAbout, false); !st) {
    stdlog::Printf("SetMenuDefaultItem: {}\n", st.error().Message());
    return 0;
  }
  ::ShowWindow(window_, SW_HIDE);
  ::UpdateWindow(window_);

  MSG msg;
  for (;;) {
    // Three outcomes: an error, false for the quit message, and true for a message to dispatch.
    auto got = w32::GetMessage(&msg, nullptr, 0, 0);
    if (!got) {
      stdlog::Printf("GetMessage: {}\n", got.error().Message());
      break;
    }
    if (!*got) break;
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
  // Reached after a quit and after a GetMessage error alike, so both remove the agent's unchanged
  // PuTTY sessions and the icon.
  if (auto st = ClearKovraSessionRegistry(); !st) stdlog::Printf("{}\n", st.error().Message());
  removeTrayIcon();
  return 0;
}

}  // namespace kovra::agentwin
