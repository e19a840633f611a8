// The whole life of one of the programs: the process protections, the argument vector,
// the run of its declaration, and how the process ends.
#pragma once

#include "common/cli/run.hpp"

namespace cli {

// Runs app (its name is filled in from the argument vector) and gives the exit status:
// 0 on success or the action's own status, the status of an error that carries one (its
// message written bare), or the error's failure status (1 unless the action says
// otherwise) after the failure line. A failed write of a help screen is diagnosed on standard
// error when the debugging setting is not empty.
int RunProgram(App app, int argc, char** argv);

}  // namespace cli
