#include "platform/system_library.h"

#include <dlfcn.h>

namespace app {

void* systemSymbol(const char* soname, const char* name) {
  // The loader counts the openings of a library that is already in and hands back its handle; the
  // library stays for the rest of the process, as linked ones do.
  void* library = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  return library ? ::dlsym(library, name) : nullptr;
}

}  // namespace app
