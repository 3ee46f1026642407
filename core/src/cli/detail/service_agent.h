#pragma once

// "service install|uninstall|restart|status": the instance's service as a launch agent.

#include "base/async.h"
#include "base/error.h"
#include "cli/cli.h"
#include "instance/instance.h"

namespace sk::cli::detail {

Task<Result<int>> run_service(ServiceCmd command, instance::InstanceDirs dirs, LaunchSetup launch);

}  // namespace sk::cli::detail
