// kovra-cmd's command line and its three commands:
//
//   kovra-cmd [options] HOST PORT          connect (the default): log in when
//                                          needed, register the user's key,
//                                          relay stdin/stdout via the bastion
//   kovra-cmd -command probe -kovra URL    pin a server's TLS certificate
//   kovra-cmd -command logout [-kovra URL] end the stored session
#pragma once

#include <string>

#include "errors/error.h"
#include "kovra-agent-util/config.h"

namespace kovra::cmd {

// Checks the server URL the user gave and returns it as the URL parser
// writes it. Errors: "Kovra base URL missing", "invalid Kovra server URL:
// <reason>", "unsupported protocol scheme in Kovra server URL".
Result<std::string> ValidateKovraURL(const std::string& url);

// The configuration at `path`; a file that does not exist reads as empty.
// Error: "Failed to read configuration file: <reason>".
Result<agentutil::Configuration> ReadConfig(const std::string& path);

// The whole program: returns the exit status (0 success, 1 error, 2 bad
// command line).
int Main(int argc, char** argv);

}  // namespace kovra::cmd
