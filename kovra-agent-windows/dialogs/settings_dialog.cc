// The settings dialog: the server endpoint, its test on a worker thread, the
// pinned certificate, and the registry values they are stored in.
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "kovra-agent-windows/dialog_model.h"
#include "kovra-agent-windows/dialogs/dialog_frame.h"
#include "kovra-agent-windows/dialogs/dialogs.h"
#include "kovra-agent-windows/registry_settings.h"
#include "kovra-agent-windows/tray_agent.h"
#include "kovra-agent-windows/w32/cryptuiapi/view_context.h"
#include "kovra-agent-windows/w32/registry.h"
#include "kovra-agent-windows/w32/window.h"
#include "utils/httpsprobe/https_probe.h"
#include "utils/logging/std_log.h"

namespace kovra::agentwin {
namespace {

// Sent by the probe thread to the dialog's window. Values from WM_USER up are private to a window
// class, so this one has a meaning only for this dialog.
constexpr UINT kProbeDone = WM_USER + 1;  // 0x0401
constexpr int kEndpointId = 100;
constexpr int kSetId = 101;
constexpr int kViewId = 102;

DialogKind& settingsKind() {
  static DialogKind kind{"KovraZevSettingsDialog", "Kovra Settings", 350, 230, true,
                         "Failed to register dialog class: {}\n", "Failed to create dialog: {}\n"};
  return kind;
}

// What an endpoint test found. The worker owns it until it reports; the
// dialog reads it only while handling the report.
struct ProbeState {
  httpsprobe::HttpsProbeStatus status = httpsprobe::HttpsProbeStatus::kUnknown;
  std::optional<std::vector<uint8_t>> certificate;
  std::string endpoint_url;
  std::string probe_error;
  // Set by the dialog's destructor and read on the worker thread, hence atomic. The other fields
  // have no lock: they depend on the worker writing them before its message and not touching them
  // afterwards.
  std::atomic<bool> dialog_done{false};
};

// The endpoint test's thread, joined before the next test starts and at exit,
// so that a test outliving its dialog still ends cleanly.
class ProbeWorker {
 public:
  ~ProbeWorker() { Join(); }
  void Start(std::function<void()> work) {
    // Assigning to a std::thread that is still joinable ends the program, so the previous thread
    // is joined first. The calling thread blocks until that earlier work returns.
    Join();
    thread_ = std::thread(std::move(work));
  }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

ProbeWorker& worker() {
  static ProbeWorker worker;
  return worker;
}

// Works on the endpoint last tested or loaded, not on the text in the edit control. Set probes the
// typed text on the worker, the result comes back through kProbeDone into updateView, and OK saves
// what updateView took over; text typed but not tested is never saved.
class SettingsWindow final : public Dialog {
 public:
  SettingsWindow() : state_(std::make_shared<ProbeState>()) {
    // If the key can't be opened, hreg_ stays empty: the dialog still opens and can run tests, but
    // save() returns without writing.
    if (auto key = OpenAgentKey()) hreg_ = std::move(*key);
    if (hreg_) {
      if (auto endpoint = w32::RegGetValueString(hreg_.get(), "", kEndpointValue)) api_endpoint_ = *endpoint;
      if (auto status = w32::RegGetValueDWord(hreg_.get(), "", kProbeStatusValue)) {
        // The stored number is cast as it is, so the enumerators' values are part of the registry
        // format. Renumbering them would change the meaning of settings already saved.
        state_->status = static_cast<httpsprobe::HttpsProbeStatus>(*status);
      }
      if (auto der = w32::RegGetValueData(hreg_.get(), "", kCertificateValue)) state_->certificate = std::move(*der);
    }
    // updateView() copies endpoint_url back into api_endpoint_, so without this line the first
    // call from onCreate would blank the endpoint just loaded.
    state_->endpoint_url = api_endpoint_;
  }
  // Tells a probe still running to drop its result. The worker holds its own reference to the
  // state, so the flag can still be read after the dialog is gone.
  ~SettingsWindow() override { state_->dialog_done = true; }

 protected:
  void onCreate() override {
    const int w = client_.right;
    const int b = client_.bottom;
    view_ = addControl("button", "View", kViewId, 285, 80, 40, 20, 0x50018000, 0, font_small_.get());
    endpoint_ = addControl("Edit", api_endpoint_, kEndpointId, 20, 110, 255, 20, 0x50830080);
    set_ = addControl("button", "Set", kSetId, 285, 110, 40, 20, 0x50018000, 0, font_small_.get());
    ok_ = addControl("button", "OK", IDOK, w - 171, b - 32, 80, 25, 0x50018001);
    addControl("button", "Cancel", IDCANCEL, w - 87, b - 32, 80, 25, 0x50018000);
    // An equal start and end selects nothing and puts the caret behind the last character.
    const auto length = static_cast<WPARAM>(::GetWindowTextLengthW(endpoint_));
    ::SendMessageW(endpoint_, EM_SETSEL, length, static_cast<LPARAM>(length));
    ::SetFocus(endpoint_);
    // Must come after the controls are created, since it shows, hides and enables them through
    // their stored handles.
    updateView();
  }
  void onPaint(HDC dc, const RECT&) override {
    drawText(dc, "Kovra Server:", 20, 20, 100, 40);
    drawText(dc, api_endpoint_, 20, 50, 310, 70);
    drawText(dc, status_text_, 20, 80, 310, 100);
  }
  void onCommand(int id, int code) override {
    if (code != 0) return;
    switch (id) {
      case kSetId:
        startTest();
        break;
      case kViewId:
        if (state_->certificate) ViewCertificate(window_, *state_->certificate);
        break;
      case IDOK:
        save();
        break;
      case IDCANCEL:
        close();
        break;
      default:
        break;
    }
  }
  bool onMessage(UINT message, WPARAM, LPARAM) override {
    if (message != kProbeDone) return false;
    // The error is shown before updateView() enables the buttons again, and is cleared so that a
    // later report doesn't repeat it.
    if (!state_->probe_error.empty()) {
      ShowError(state_->probe_error);
      state_->probe_error.clear();
    }
    updateView();
    ::InvalidateRect(window_, nullptr, TRUE);
    return true;
  }

 private:
  // Carries the shared state over into the window, both at creation and after each test. Dropping
  // the certificate for kUnknown and kOK also hides View and makes a later save() delete the
  // stored one.
  void updateView() {
    using httpsprobe::HttpsProbeStatus;
    api_endpoint_ = state_->endpoint_url;
    status_text_ = ProbeStatusText(state_->status);
    if (state_->status == HttpsProbeStatus::kUnknown || state_->status == HttpsProbeStatus::kOK) {
      state_->certificate.reset();  // a trusted server needs no pinned certificate
    }
    ::ShowWindow(view_, state_->certificate ? SW_SHOW : SW_HIDE);
    w32::EnableWindow(ok_, true);
    w32::EnableWindow(set_, true);
  }

  void startTest() {
    const std::string endpoint = TrimSpace(w32::WindowText(endpoint_));
    if (endpoint.empty()) return;
    // The new text is painted at once with UpdateWindow, because Start below may block this thread
    // while it joins an earlier probe.
    status_text_ = "Testing connectivity to Kovra server...";
    ::ShowWindow(view_, SW_HIDE);
    w32::EnableWindow(ok_, false);
    w32::EnableWindow(set_, false);
    ::InvalidateRect(window_, nullptr, TRUE);
    ::UpdateWindow(window_);
    state_->probe_error.clear();
    // The lambda captures copies and not the dialog itself, since the probe may still be running
    // after the dialog has been destroyed.
    std::shared_ptr<ProbeState> state = state_;
    HWND window = window_;
    worker().Start([state, window, endpoint] {
      auto probe = httpsprobe::NewHttpsProbe();
      Status probed = probe ? (*probe)->Probe(endpoint) : Status(std::unexpected(probe.error()));
      // Tested after the slow Probe call and before any write or message, so a result for a closed
      // dialog is discarded.
      if (state->dialog_done) return;
      // Status and certificate are taken even when Probe failed. If no probe could be made, the
      // old ones stay and only the error and the emptied endpoint are reported.
      if (probe) {
        state->status = (*probe)->Status();
        state->certificate = (*probe)->Certificate();
        state->endpoint_url = (*probe)->EndpointURL();
      }
      if (!probed) {
        state->probe_error = fmt::format("API endpoint test failed: {}", probed.error().Message());
        // The empty endpoint reaches api_endpoint_ through updateView(), and save() then refuses
        // to store anything until another test succeeds.
        state->endpoint_url.clear();
      } else if (state->status == httpsprobe::HttpsProbeStatus::kError) {
        state->probe_error = "API endpoint test failed";
        state->endpoint_url.clear();
      }
      ::SendMessageW(window, kProbeDone, 0, 0);
    });
  }

  void save() {
    // After a failed test, or without an open registry key, OK does nothing and the dialog stays
    // open.
    if (api_endpoint_.empty() || !hreg_) return;
    auto endpoint = EndpointToStore(api_endpoint_);
    if (!endpoint) {
      ShowError(fmt::format("Invalid API endpoint: {}\n", endpoint.error().Message()));
      return;
    }
    // The values are written one after another with no rollback: if the status can't be saved, the
    // new endpoint is already in the registry. Each failure keeps the dialog open, so OK can be
    // pressed again.
    if (auto st = w32::RegSetValueString(hreg_.get(), kEndpointValue, *endpoint); !st) {
      ShowError(fmt::format("Failed to save API endpoint: {}\n", st.error().Message()));
      return;
    }
    if (auto st = w32::RegSetValueDWord(hreg_.get(), kProbeStatusValue, static_cast<uint32_t>(state_->status)); !st) {
      ShowError(fmt::format("Failed to save HTTPS probe status: {}\n", st.error().Message()));
      return;
    }
    // With no certificate the old value is deleted, or the next start would load one that belonged
    // to a previous endpoint. The result is ignored because there may be no value to delete.
    if (state_->certificate) {
      if (auto st = w32::RegSetValueData(hreg_.get(), kCertificateValue, *state_->certificate); !st) {
        ShowError(fmt::format("Failed to save API CA certificate: {}\n", st.error().Message()));
        return;
      }
    } else {
      (void)w32::RegDeleteValue(hreg_.get(), kCertificateValue);
    }
    // Passes the stored form of the endpoint to the running agent. A failure here is shown, but
    // the registry values stay and the dialog still finishes.
    if (TrayAgent* agent = TrayAgent::Instance()) {
      if (auto st = agent->SetAPIEndpoint(*endpoint, state_->certificate); !st) {
        ShowError(fmt::format("Failed to set API endpoint: {}", st.error().Message()));
      }
    }
    finish();
  }

  std::shared_ptr<ProbeState> state_;
  w32::RegistryKey hreg_;
  std::string api_endpoint_;
  std::string status_text_;
  HWND view_ = nullptr;
  HWND endpoint_ = nullptr;
  HWND set_ = nullptr;
  HWND ok_ = nullptr;
};

}  // namespace

void SettingsDialog(HINSTANCE instance) {
  SettingsWindow dialog;
  (void)dialog.Run(instance, settingsKind());
}

void ViewCertificate(HWND owner, const std::vector<uint8_t>& der) {
  // The context is held in a local until the viewer call returns, since the viewer gets only the
  // raw pointer. Bytes that don't parse as a certificate end in an error box.
  auto context = w32::wincrypt::CertCreateCertificateContext(X509_ASN_ENCODING, der);
  if (!context) {
    ShowError(fmt::format("Failed to create certificate context: {}\n", context.error().Message()));
    return;
  }
  (void)w32::cryptuiapi::CryptUIDlgViewContext(w32::cryptuiapi::ContextType::kCertificate, context->get(), owner,
                                                "Certificate");
}

}  // namespace kovra::agentwin
