// The event log: an optional sink that receives every error line of the
// levelled logger (utils/logging/logger.h), e.g. a system event log. No sink
// is registered by default, and then events go nowhere.
#pragma once

#include <memory>
#include <string_view>

namespace kovra::rsyslog {

class EventLogger {
 public:
  virtual ~EventLogger() = default;
  // Receives one event text. May be called from any thread.
  virtual void Log(std::string_view text) = 0;
};

// Installs `logger` (nullptr removes it). The previous one is released.
void SetEventLogger(std::shared_ptr<EventLogger> logger);

// Hands "<service name> <line>" to the registered event logger, if any.
void ErrorEvent(std::string_view service_name, std::string_view line);

}  // namespace kovra::rsyslog
