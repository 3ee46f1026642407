#pragma GCC diagnostic ignored "-Wunused-parameter"  // STUB

int main(int argc, char** argv) {
  return 2;
}
