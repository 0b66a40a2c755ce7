// The -json forms of the listings, for scripts. Each is one JSON object on
// one line, followed by a line end; keys never change meaning, new keys may
// be added. Texts that are not UTF-8 have the bad bytes replaced by U+FFFD.
//
//   role list -json      {"roles":[{"name":"dev","selected":true}]}
//   aws-role list -json  {"aws_roles":[{"name":"n","description":"d","selected":false}]}
//   target list -json    {"hosts":[{"name":"web01","targets":[{"name":"alice@10.0.0.5:2222",
//                          "user":"alice","host":"10.0.0.5","port":2222,"relay":"",
//                          "roles":["dev"],"selected":false}]}]}
//                        ("port" is null when the target uses the usual port)
//   status -json         {"agent_version":"31.0","server":"https://...","server_version":"...",
//                          "login_status":"logged in","user_name":"alice","target":"...",
//                          "role":"...","agent_socket":"/..."}
//                        (an empty text where the agent has nothing to say)
#pragma once

#include <string>
#include <vector>

#include "kovra-agent-ctl/agent_client.h"

namespace kovra::ctl {

std::string RolesJson(const std::vector<std::string>& roles, const std::string& selected);
// `entries` as the agent sends them: "name|description".
std::string AWSRolesJson(const std::vector<std::string>& entries, const std::string& selected);
std::string TargetsJson(const std::vector<agent::TargetHostEntry>& hosts, const std::string& selected);
std::string StatusJson(const AgentStatus& status, const std::string& socket_path);

}  // namespace kovra::ctl
