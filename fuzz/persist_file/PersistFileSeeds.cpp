// Writes the seed corpus of the persist file fuzz target into the directory
// given as the only argument: a memory size byte, then the file.
#include "../SeedFiles.h"

#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const auto seed = [](unsigned char memorySize, std::vector<unsigned char> file) {
    file.insert(file.begin(), memorySize);
    return file;
  };
  return kivo::fuzz::writeSeeds(argv[1], {
                                             {"empty-memory", seed(0, {})},
                                             {"exact", seed(4, {1, 2, 3, 4})},
                                             {"short", seed(12, std::vector<unsigned char>(10, 0x11))},
                                             {"long", seed(2, {9, 8, 7, 6, 5})},
                                             {"no-file-bytes", seed(36, {})},
                                         });
}
