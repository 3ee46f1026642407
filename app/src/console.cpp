/*
 * Writes each diagnostic line to standard error as UTF-8 with a newline.
 */
#include "console.h"

#include <cstdio>

namespace app {

Console standardConsole() {
  return [](const QString& line) {
    const QByteArray bytes = line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
  };
}

}  // namespace app
