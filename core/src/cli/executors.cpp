#include "cli/executors.h"

namespace sk::cli {
namespace {

// Written once before any task starts, read afterwards only.
transport::Executors g_executors;

}  // namespace

const transport::Executors& executors() {
  return g_executors;
}

void set_executors(transport::Executors executors) {
  g_executors = std::move(executors);
}

}  // namespace sk::cli
