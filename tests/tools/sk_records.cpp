// sk-records --record NAME < document
// Reads one JSON document from standard input as the named record and prints it written back, or
// the decode error. Exit status 0 on success, 1 on a decode error, 2 on wrong usage.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "records.h"

int main(int argc, char** argv) {
  using namespace sk::tools;
  std::string name;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string_view(argv[i]) == "--record") name = argv[i + 1];

  const std::vector<RecordEntry> table = all_records();

  for (const auto& e : table) {
    if (e.name != name) continue;
    std::string input{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
    auto out = e.run(input);
    if (!out) {
      std::cout << out.error() << '\n';
      return 1;
    }
    std::cout << *out << '\n';
    return 0;
  }
  std::cerr << "usage: sk-records --record NAME < document\nrecords:";
  for (const auto& e : table) std::cerr << ' ' << e.name;
  std::cerr << '\n';
  return 2;
}
