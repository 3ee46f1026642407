#pragma once

// Diagnostic lines of the interface; they go to the process's standard error.

#include <QString>

#include <functional>

namespace app {

using Console = std::function<void(const QString& line)>;
Console standardConsole();

}  // namespace app
