// Writes the seed corpus of the persist file fuzz target into the directory
// given as the only argument: a choice byte, then the file (see
// PersistFileFuzz.cpp). The slotted seeds are files as the library saves
// them; the positional ones what earlier versions wrote.
#include "../SeedFiles.h"
#include "FuzzUnits.h"

#include <kivo/host/PersistFile.h>

#include <kivo/vm/Unit.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

std::vector<unsigned char> savedFile(std::vector<unsigned char> memory, int saves) {
  const auto path =
      (std::filesystem::temp_directory_path() / ("kivo-seed-persist-" + std::to_string(::getpid()))).string();
  std::filesystem::remove(path);
  kivo::vm::Unit unit("Seed", 4);
  unit.globalMemPersist() = memory;
  kivo::host::PersistFile persist(unit, path);
  for (int i = 0; i < saves; ++i) {
    for (auto& byte : memory) ++byte;
    unit.globalMemPersist() = memory;
    persist.save();
  }
  std::ifstream in(path, std::ios::binary);
  std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::filesystem::remove(path);
  return bytes;
}

/// What the first declared unit saves, its memory set to a pattern.
std::vector<unsigned char> declaredFile() {
  const auto path =
      (std::filesystem::temp_directory_path() / ("kivo-seed-declared-" + std::to_string(::getpid()))).string();
  std::filesystem::remove(path);
  auto unit = kivo::fuzz::declaredUnit(false);
  for (std::size_t i = 0; i < unit->globalMemPersist().size(); ++i)
    unit->globalMemPersist()[i] = static_cast<unsigned char>(i);
  kivo::host::savePersistentFile(*unit, path);
  std::ifstream in(path, std::ios::binary);
  std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::filesystem::remove(path);
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const auto seed = [](unsigned char choice, std::vector<unsigned char> file) {
    file.insert(file.begin(), choice);
    return file;
  };
  return kivo::fuzz::writeSeeds(argv[1], {
                                             {"empty-memory", seed(0, {})},
                                             {"no-file-bytes", seed(36, {})},
                                             {"slotted-one-save", seed(4, savedFile({1, 2, 3, 4}, 1))},
                                             {"slotted-two-saves", seed(8, savedFile(std::vector<unsigned char>(8, 5), 2))},
                                             {"slotted-checksums-fixed", seed(0x84, savedFile({1, 2, 3, 4}, 3))},
                                             {"slotted-other-size", seed(6, savedFile({1, 2, 3, 4}, 1))},
                                             {"positional-declared", seed(0x40, std::vector<unsigned char>(32, 7))},
                                             {"declared-same-layout", seed(0x40, declaredFile())},
                                             {"declared-by-name", seed(0x41, declaredFile())},
                                             {"declared-by-name-checksums-fixed", seed(0xC1, declaredFile())},
                                         });
}
