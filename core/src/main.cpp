// sk-core: the command line's entry on this system's launch agent.

#include "cli/cli.h"

int main(int argc, char** argv) {
  sk::cli::entry(argc, argv);
}
