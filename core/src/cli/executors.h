#pragma once

// The executors of this process, set once by the entry before the subcommand runs: the io
// context (network work, the subcommand itself) and the pool for blocking work (SQLite, files,
// the keyring). The subcommands take them from here to build a service or a client.

#include "transport/transport.h"

namespace sk::cli {

const transport::Executors& executors();
void set_executors(transport::Executors executors);

}  // namespace sk::cli
