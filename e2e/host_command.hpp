// The host's maintenance programs as the agent's local resources run them:
// locally on the onboard deployment, over SSH on the docker host otherwise.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/images.hpp"
#include "system/host_programs.hpp"

namespace dravik::e2e {

// How long a local host program may run before it is killed.
struct hostCommandTiming {
  std::chrono::seconds limit = std::chrono::seconds(60);
};

// `program` of the docker host's tooling, behind the privilege prefix when
// one is set.
std::vector<std::string> DockerHostProgram(const system::hostProgramsSettings& settings, std::string_view program);

// `program` of the onboard tooling, run without privilege prefix.
std::vector<std::string> OnboardProgram(const system::hostProgramsSettings& settings, std::string_view program);

// `program` of the onboard tooling, behind the privilege prefix when one is
// set (the maintenance programs that change the host).
std::vector<std::string> PrivilegedOnboardProgram(const system::hostProgramsSettings& settings,
                                                  std::string_view program);

// The command as one line, for the log only: it is never run this way.
std::string CommandLine(const std::vector<std::string>& command);

// {"success": ..., "message": ...}
std::string EncodeAPIResponse(const apiResponseStruct& response);

// The failure report the host programs print, {"error": {"message": text}}:
// the text, empty when the member is missing.
Expected<std::string> DecodeHostErrorMessage(std::string_view output);

}  // namespace dravik::e2e
