#pragma once

// The fork/exec path of the POSIX side; included by platform_posix.cpp and spawn_posix.cpp only.

#include <sys/types.h>

#include "platform/process_internal.h"

namespace kelvra::platform::detail {

// Starts `spec.program` with `spec.arguments` and exactly the three `streams`, and returns its
// pid; an exec that fails is reported here, with the child already collected. The fork happens
// on the spawner task, one thread that lives as long as the program, so that a child tied to
// the program gets its death signal when the program ends and not when the thread that asked
// for it ends (Linux ties PR_SET_PDEATHSIG to the forking thread).
Result<pid_t> forkExec(const ProcessSpec& spec, const ChildStreams& streams);

}  // namespace kelvra::platform::detail
