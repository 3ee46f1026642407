#pragma once

// A system library the first window does not need, loaded by its soname when one of its functions
// is first wanted: linked in, every start of the application would map it and its dependencies.

namespace app {

// The symbol `name` of the library `soname`, loaded (and kept loaded) on the first call; nullptr
// when the library or the symbol is not there.
void* systemSymbol(const char* soname, const char* name);

// The function, typed after its declaration in the library's header, which is only named (not
// linked): systemFunction<decltype(f)>(soname, "f").
template <class F>
F* systemFunction(const char* soname, const char* name) {
  return reinterpret_cast<F*>(systemSymbol(soname, name));
}

}  // namespace app
