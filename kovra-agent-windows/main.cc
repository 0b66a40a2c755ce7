// kovra-agent-windows: the Pageant-compatible tray agent. Start-up in this
// order: refuse to run beside another "Pageant" window, protect the process,
// read the command line, make the P-521 ephemeral key, choose the endpoint
// (-kovra, else the registry, else none), build the server clients, then the
// hidden window, the tray icon and the message loop (tray_agent.h).
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "kovra-agent-windows/dialogs/dialogs.h"
#include "kovra-agent-windows/dialog_model.h"
#include "kovra-agent-windows/process_security.h"
#include "kovra-agent-windows/registry_settings.h"
#include "kovra-agent-windows/tray_agent.h"
#include "kovra-agent-windows/w32/security.h"
#include "kovra-agent-windows/w32/window.h"
#include "secsh/private_key.h"
#include "secsh/public_key.h"
#include "utils/cmdline/flag_set.h"
#include "utils/logging/std_log.h"
#include "utils/model/uuid.h"

namespace kovra::agentwin {
namespace {

int runAgent(int argc, char** argv) {
  if (w32::FindWindow("Pageant", "Pageant")) {
    ShowError("SSH agent already running");
    return 0;
  }
  auto sids = SetProcessAcl();
  if (!sids) {
    ShowError("Failed to protect Kovra agent process");
    return 0;
  }
  stdlog::Print("Kovra Agent running");

  cmdline::FlagSet flags(cmdline::ProgramName(argc > 0 ? argv[0] : "kovra-agent-windows"));
  std::string endpoint_flag;
  flags.String(&endpoint_flag, "kovra", "", "Kovra CA base URL");
  if (auto status = cmdline::ReportParseOutcome(flags.Parse(argc, argv), flags.Usage())) return *status;

  auto module = w32::GetModuleHandle("");
  if (!module) {
    stdlog::Printf("GetModuleHandle: {}\n", module.error().Message());
    return 0;
  }
  HICON icon = ::LoadIconW(*module, MAKEINTRESOURCEW(1));
  if (icon == nullptr) stdlog::Print("Failed to load the tray icon");
  SetDialogIcon(icon);

  auto id = model::UUIDv4();
  if (!id) {
    stdlog::Printf("Failed to create unique ephemeral key ID: {}\n", id.error().Message());
    return 1;
  }
  auto key = secsh::GenerateEcdsaKey(*id, fmt::format("Agent-{}", ::GetCurrentProcessId()),
                                     "Kovra Agent ephemeral key", "nistp521");
  if (!key) {
    stdlog::Printf("Failed to create ephemeral key: {}\n", key.error().Message());
    return 1;
  }
  stdlog::Printf("Ephemeral key: {}\n", secsh::Fingerprint(*(*key)->GetPublicKey()));

  std::string endpoint = endpoint_flag;
  if (endpoint.empty()) {
    auto stored = ReadStoredEndpoint();
    endpoint = stored ? *stored : kNoServerEndpoint;
  }
  stdlog::Printf("API endpoint: {}\n", endpoint);
  auto certificate = ReadStoredCertificate();

  auto clients = MakeAPIClient(endpoint, certificate);
  if (!clients) {
    stdlog::Printf("Could not create API client: {}\n", clients.error().Message());
    return 1;
  }
  TrayAgent agent(*module, icon, std::move(*sids), std::move(*key), std::move(*clients));
  return agent.Run();
}

}  // namespace
}  // namespace kovra::agentwin

int main(int argc, char** argv) { return kovra::agentwin::runAgent(argc, argv); }
