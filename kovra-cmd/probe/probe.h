// kovra-cmd's "probe" command: puts a server into the trusted servers of the
// agent configuration file, or confirms or replaces its pinned certificate,
// after asking the user.
#pragma once

#include <optional>
#include <string>

#include "errors/error.h"
#include "kovra-agent-util/config.h"
#include "kovra-agent-util/server_probe.h"

namespace kovra::cmd {

// Probes `url` (trailing "/" removed) and returns the configuration to write,
// with the server's entry first, or nullopt when the user said no. Questions
// go to standard output; the answers come from `answers`.
Result<std::optional<agentutil::Configuration>> ProbeServer(const std::string& url,
                                                            const agentutil::Configuration& config,
                                                            const agentutil::LineSource& answers);

}  // namespace kovra::cmd
