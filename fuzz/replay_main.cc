// A fuzz target's entry point run over saved inputs, without libFuzzer: for the builds whose
// sanitizer libFuzzer's runtime does not take (ThreadSanitizer). Each file named on the command
// line is read whole and handed to LLVMFuzzerTestOneInput once; a broken check aborts the run
// (fuzz_check.h), and a sanitizer's report ends it as that sanitizer is set to.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::ifstream file(argv[i], std::ios::binary);
    if (!file) {
      std::fprintf(stderr, "cannot read %s\n", argv[i]);
      return 1;
    }
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(file),
                                     std::istreambuf_iterator<char>()};
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  }
  std::printf("replayed %d inputs\n", argc - 1);
  return 0;
}
