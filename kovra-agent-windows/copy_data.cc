/*
 * Answers one copy-data request whose record carries the name of a shared memory mapping. The name
 * is extracted, the mapping opened and its owner compared with the accepted SIDs; only then is the
 * memory mapped and the reply written over the request. Each step needs the one before it, and a
 * failure logs a line and returns 0.
 */
#include "kovra-agent-windows/copy_data.h"

#include "kovra-agent-windows/w32/file_mapping.h"
#include "kovra-agent-windows/w32/security.h"
#include "utils/logging/std_log.h"

namespace kovra::agentwin {
namespace {

// Used for log lines only: a missing SID or a failed conversion still yields printable text.
std::string sidText(PSID sid) {
  if (sid == nullptr) return "<none>";
  auto text = w32::ConvertSidToStringSid(sid);
  return text ? *text : text.error().Message();
}

}  // namespace

LRESULT HandleCopyData(const COPYDATASTRUCT* record, const ProcessSids& sids, const AnswerFunction& answer) {
  if (record == nullptr) return 0;
  if (record->dwData != kAgentCopyDataId) {
    stdlog::Printf("Invalid data ID: {:x}", static_cast<uint64_t>(record->dwData));
    return 0;
  }
  // The system copies exactly cbData bytes of the record's data for us.
  const std::span<const uint8_t> data(static_cast<const uint8_t*>(record->lpData),
                                      record->lpData == nullptr ? 0 : record->cbData);
  auto name = MappingName(data);
  if (!name) {
    stdlog::Printf("Failed to open filemap: {}", name.error().Message());
    return 0;
  }
  // Full access includes the right to read the security descriptor, which the owner query below
  // needs.
  auto mapping = w32::OpenFileMapping(FILE_MAP_ALL_ACCESS, false, *name);
  if (!mapping) {
    stdlog::Printf("Failed to open filemap: {}", mapping.error().Message());
    return 0;
  }
  auto security = w32::GetSecurityInfo(mapping->get(), SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION);
  if (!security) {
    stdlog::Printf("Failed to get filemap owner: {}\n", security.error().Message());
    return 0;
  }
  if (!sids.Accepts(security->owner)) {
    stdlog::Print("Message from invalid user\n");
    stdlog::Printf("mapOwner:    {}\n", sidText(security->owner));
    stdlog::Printf("userSID:     {}\n", sidText(sids.user.get()));
    stdlog::Printf("defaultSID:  {}\n", sidText(sids.default_sid.get()));
    return 0;
  }
  // A size of 0 maps the whole object. The usable length is then taken from the view itself, not
  // from anything the client states.
  auto view = w32::MapViewOfFile(mapping->get(), FILE_MAP_WRITE, 0, 0, 0);
  if (!view) {
    stdlog::Printf("MapViewOfFile failed: {}\n", view.error().Message());
    return 0;
  }
  auto bytes = w32::WritableViewBytes(*view);
  if (!bytes) {
    stdlog::Printf("MapViewOfFile failed: {}\n", bytes.error().Message());
    return 0;
  }
  if (auto st = AnswerInView(*bytes, answer); !st) {
    stdlog::Printf("Failed to process message: {}\n", st.error().Message());
    return 0;
  }
  // The view, the security descriptor and the mapping are released here, in
  // that order (reverse order of declaration).
  return 1;
}

}  // namespace kovra::agentwin
