#pragma once

// "service install|uninstall|restart|status": the instance's service as a launch agent.

#include <filesystem>

#include "base/async.h"
#include "base/error.h"
#include "cli/cli.h"
#include "instance/instance.h"

namespace sk::cli::detail {

// The path of the running executable, as the system reports it.
Result<std::filesystem::path> own_executable();

Task<Result<int>> run_service(ServiceCmd command, instance::InstanceDirs dirs, LaunchSetup launch);

}  // namespace sk::cli::detail
