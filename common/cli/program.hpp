// The whole life of one of the programs: the process protections, the argument vector,
// the run of its declaration, and how the process ends.
#pragma once

#include "common/cli/run.hpp"

namespace cli {

// Runs app, shown by the name the argument vector gives, and gives the exit status: 0 on
// success or the action's own status, else the failure's status after its report (the
// failure line, the bare message, or nothing for a reader that has gone). A failed write
// of a help screen is diagnosed on standard error when the debugging setting is not empty.
int Main(const App& app, int argc, char** argv);

}  // namespace cli
