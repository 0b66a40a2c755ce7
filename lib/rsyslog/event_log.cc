/*
 * Keeps one process-wide event logger behind a mutex and hands it the error texts.
 */
#include "rsyslog/event_log.h"

#include <mutex>
#include <string>

namespace kovra::rsyslog {
namespace {

struct Registry {
  std::mutex mu;
  std::shared_ptr<EventLogger> logger;
};

Registry& getRegistry() {
  static Registry* registry = new Registry;  // never destroyed: usable at exit
  return *registry;
}

}  // namespace

void SetEventLogger(std::shared_ptr<EventLogger> logger) {
  Registry& r = getRegistry();
  std::lock_guard lock(r.mu);
  r.logger = std::move(logger);
}

void ErrorEvent(std::string_view service_name, std::string_view line) {
  std::shared_ptr<EventLogger> logger;
  {
    Registry& r = getRegistry();
    std::lock_guard lock(r.mu);
    logger = r.logger;
  }
  // Log runs outside the lock, so a slow sink does not hold up SetEventLogger, and the copied
  // pointer keeps the logger alive if it is replaced meanwhile.
  if (!logger) return;
  std::string text;
  text.reserve(service_name.size() + 1 + line.size());
  text.append(service_name).append(" ").append(line);
  logger->Log(text);
}

}  // namespace kovra::rsyslog
