// The "ctl" side of the machine program: sends one control command to a
// running machine and prints its answer.
#pragma once

#include <string>
#include <vector>

namespace machine {

// Returns the process exit status. `nvmOutput`, for the nvm command, is the
// file that receives the whole image ("-" for standard output).
int runControl(const std::string& socketPath, const std::string& command, const std::vector<std::string>& arguments,
               const std::string& nvmOutput);

} // namespace machine
