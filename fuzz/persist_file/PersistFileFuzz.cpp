// Restores arbitrary bytes as a persist file into persistent memories of
// several sizes, the way a controller does at start-up, and checks that
// the memory keeps its size, takes the file's bytes by position and keeps
// its own bytes past the file's end; then saves it and reads it back.
// The first input byte picks the memory's size, the rest is the file.
#include <kivo/host/PersistFile.h>

#include <kivo/vm/Unit.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

const std::string& scratchFile() {
  static const std::string path =
      (std::filesystem::temp_directory_path() / ("kivo-fuzz-persist-" + std::to_string(::getpid()))).string();
  return path;
}

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t memorySize = data[0] % 64;
  const std::string file(reinterpret_cast<const char*>(data + 1), size - 1);
  {
    std::ofstream out(scratchFile(), std::ios::binary | std::ios::trunc);
    out.write(file.data(), static_cast<std::streamsize>(file.size()));
    if (!out) return 0;
  }
  kivo::vm::Unit unit("Fuzz", 8);
  std::vector<unsigned char> before(memorySize);
  for (std::size_t i = 0; i < memorySize; ++i) before[i] = static_cast<unsigned char>(0xA0 + i);
  unit.globalMemPersist() = before;

  std::ostringstream warnings;
  check(kivo::host::restorePersistentFile(unit, scratchFile(), warnings));
  const auto& memory = unit.globalMemPersist();
  check(memory.size() == memorySize);
  for (std::size_t i = 0; i < memorySize; ++i)
    check(memory[i] == (i < file.size() ? static_cast<unsigned char>(file[i]) : before[i]));
  check(warnings.str().empty() == (file.size() == memorySize));

  kivo::host::savePersistentFile(unit, scratchFile());
  std::ifstream in(scratchFile(), std::ios::binary);
  const std::string saved{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  check(saved == std::string(memory.begin(), memory.end()));
  std::filesystem::remove(scratchFile());
  return 0;
}
