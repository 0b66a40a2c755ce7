// The tray agent: the process-wide state of kovra-agent-windows, its hidden
// "Pageant" window, the tray icon and popup menu, and the flows the menu and
// the transport start (login, connections, settings, About, Exit).
//
// Ownership: one TrayAgent lives for the whole process and owns the agent
// record, the key context, the server clients, the popup menu and the SIDs.
// Only the UI thread touches it; the settings dialog's endpoint test reports
// back to it by a window message.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "authorizer/authorizer.h"
#include "errors/error.h"
#include "kovra-agent-windows/process_security.h"
#include "kovra-agent-windows/w32/owned.h"
#include "kovra-agent-windows/w32/win32.h"
#include "secsh/agent/agent.h"
#include "secsh/agent/clients/oauth_client.h"

namespace kovra::agentwin {

// Menu command ids.
inline constexpr UINT kCommandExit = 0x10;
inline constexpr UINT kCommandAbout = 0x20;
inline constexpr UINT kCommandLogin = 0x30;
inline constexpr UINT kCommandSettings = 0x40;
inline constexpr UINT kCommandConnections = 0x50;
// The tray icon's callback message and the deferred menu request.
inline constexpr UINT kTrayCallback = WM_APP + 6;
inline constexpr UINT kMenuRequest = WM_APP + 7;

// The three server clients of one endpoint.
struct ApiClients {
  std::shared_ptr<agent::DirectoryService> rest;
  std::shared_ptr<agent::clients::AgentOAUTHClient> oauth;
  std::shared_ptr<agent::CaService> ca;
};

// makeAPIClient: the HTTPS client for the endpoint (user agent
// "Kovra-SSH-Agent/31.0") with `certificate` as an extra root when given,
// and the OAuth, REST and CA clients over it.
Result<ApiClients> MakeAPIClient(const std::string& endpoint, const std::optional<std::vector<uint8_t>>& certificate);

class TrayAgent {
 public:
  TrayAgent(HINSTANCE instance, HICON icon, ProcessSids sids, std::shared_ptr<const secsh::PrivateKey> key,
            ApiClients clients);

  // The one instance, for the window procedure and the dialogs.
  static TrayAgent* Instance();

  // Creates the class, the window, the tray icon and the menu, runs the
  // message loop and cleans up after it. The process's exit status.
  int Run();

  // setAPIEndpoint: new clients for a new endpoint (the user is logged out);
  // on error nothing changes.
  Status SetAPIEndpoint(const std::string& endpoint, const std::optional<std::vector<uint8_t>>& certificate);

  HINSTANCE instance() const { return instance_; }

 private:
  static LRESULT CALLBACK windowProcedure(HWND window, UINT message, WPARAM w, LPARAM l);
  LRESULT handleMessage(HWND window, UINT message, WPARAM w, LPARAM l);
  void runCommand(UINT id);
  void showMenu(int x, int y);
  Status addTrayIcon();
  void removeTrayIcon();
  void buildAgent(ApiClients clients);

  // One request in the client's memory: the login check, then the agent.
  Result<std::vector<uint8_t>> answer(std::span<const uint8_t> body);

  Status login();
  Status connectionsDialog();
  void about();

  HINSTANCE instance_;
  HICON icon_;
  HWND window_ = nullptr;
  w32::Menu menu_;
  bool menu_in_progress_ = false;
  ProcessSids sids_;
  std::shared_ptr<const secsh::PrivateKey> key_;
  agent::Context context_;
  ApiClients clients_;
  std::shared_ptr<authorizer::AgentAuthorizer> authorizer_;
  std::shared_ptr<agent::Agent> agent_;
};

}  // namespace kovra::agentwin
