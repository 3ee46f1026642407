// A stand-in for the PDF page helper that misbehaves as the file it is given says: "crash" dies
// on a signal, "hang" never ends, "flood" writes a document of one white pixel and then more
// without end, "huge" announces a page far past the bounds and then writes without end, "fewer"
// announces five pages and ends well after one, "short" ends well inside its only page. Anything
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
  if (what.starts_with("fewer")) {
    const std::uint32_t onePage[] = {5, 1, 1, 0xffffffff};
    return ::write(STDOUT_FILENO, onePage, sizeof onePage) < 0;
  }
  if (what.starts_with("short")) {
    const std::uint32_t cut[] = {1, 2, 2, 0xffffffff};
    return ::write(STDOUT_FILENO, cut, sizeof cut) < 0;
  }
  return 0;
}
