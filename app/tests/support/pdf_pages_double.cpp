// A stand-in for the PDF page helper that misbehaves as the file it is given says: "crash" dies
// on a signal, "hang" never ends, "flood" writes a document of one white pixel and then more
// without end, "huge" announces a page far past the bounds and then writes without end. Anything
// else: it ends at once, having written nothing.

#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

void writeForever(const void* head, std::size_t size) {
  if (size > 0 && ::write(STDOUT_FILENO, head, size) < 0) return;
  const std::vector<char> block(1 << 16, '\x7f');
  while (::write(STDOUT_FILENO, block.data(), block.size()) > 0) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 1;
  std::ifstream file(argv[1]);
  const std::string what((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (what.starts_with("crash")) ::raise(SIGSEGV);
  if (what.starts_with("hang"))
    for (;;) ::pause();
  if (what.starts_with("flood")) {
    const std::uint32_t onePage[] = {1, 1, 1, 0xffffffff};
    writeForever(onePage, sizeof onePage);
  }
  if (what.starts_with("huge")) {
    const std::uint32_t head[] = {1, 11, 1u << 30};
    writeForever(head, sizeof head);
  }
  return 0;
}
