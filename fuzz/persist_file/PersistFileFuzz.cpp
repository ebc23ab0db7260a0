// Restores arbitrary bytes as a persist file, the way a controller does at
// start-up, into a unit without declarations or into one of two units
// whose retained layouts differ, and checks that the restore either fails
// with an error and leaves the memory as it was, or keeps the memory's size
// (and, for the positional form, takes the file's bytes by position); then
// that what was restored saves and restores unchanged.
//
// The first input byte chooses: bit 7 recomputes the checksum of both slots
// before the restore, so that mutated headers and layouts get past it; bit 6
// picks a declared unit (bit 0: which); otherwise bits 0-5 are the size of
// a memory without declarations. The rest is the file.
#include "FuzzUnits.h"

#include <kivo/host/PersistFile.h>

#include <kivo/imagegen/ImageWriter.h>
#include <kivo/vm/Unit.h>
#include <kivo/vm/VirtualMachine.h>

#include <isa-l/crc.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using kivo::fuzz::declaredUnit;
using kivo::fuzz::UnitPtr;

const std::string& scratchFile() {
  static const std::string path =
      (std::filesystem::temp_directory_path() / ("kivo-fuzz-persist-" + std::to_string(::getpid()))).string();
  return path;
}

void check(bool condition) {
  if (!condition) std::abort();
}

std::uint32_t get32(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]);
  return v;
}

/// Gives each slot the checksum its header, layout and data call for.
void fixChecksums(std::string& file) {
  if (file.size() % 2 != 0 || file.size() < 128) return;
  const std::size_t half = file.size() / 2;
  for (std::size_t slot = 0; slot < file.size(); slot += half) {
    const std::uint64_t length = 64 + std::uint64_t{get32(file, slot + 36)} + get32(file, slot + 40);
    if (length > half) continue;
    for (int i = 0; i < 4; ++i) file[slot + 44 + static_cast<std::size_t>(i)] = 0;
    auto* p = reinterpret_cast<unsigned char*>(file.data() + slot);
    const std::uint32_t crc = ~crc32_iscsi(p, static_cast<int>(length), 0xFFFFFFFFu);
    for (int i = 0; i < 4; ++i) file[slot + 44 + static_cast<std::size_t>(i)] = static_cast<char>(crc >> (8 * i));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string file(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 0x80) fixChecksums(file);
  {
    std::ofstream out(scratchFile(), std::ios::binary | std::ios::trunc);
    out.write(file.data(), static_cast<std::streamsize>(file.size()));
    if (!out) return 0;
  }
  UnitPtr unit(nullptr, &kivo::vm::VirtualMachine::unload);
  if (data[0] & 0x40) {
    unit = declaredUnit(data[0] & 1);
  } else {
    unit = UnitPtr(new kivo::vm::Unit("Fuzz", 4), &kivo::vm::VirtualMachine::unload);
    const std::size_t memorySize = data[0] & 0x3F;
    unit->globalMemPersist().resize(memorySize);
    for (std::size_t i = 0; i < memorySize; ++i) unit->globalMemPersist()[i] = static_cast<unsigned char>(0xA0 + i);
  }
  const std::vector<unsigned char> before = unit->globalMemPersist();
  const bool positional = file.compare(0, 8, std::string("KIVORTN\0", 8)) != 0;

  std::ostringstream warnings;
  try {
    check(kivo::host::restorePersistentFile(*unit, scratchFile(), warnings));
  } catch (const std::runtime_error&) {
    check(!positional);
    check(unit->globalMemPersist() == before);
    std::filesystem::remove(scratchFile());
    return 0;
  }
  const auto restored = unit->globalMemPersist();
  check(restored.size() == before.size());
  if (positional) {
    for (std::size_t i = 0; i < restored.size(); ++i)
      check(restored[i] == (i < file.size() ? static_cast<unsigned char>(file[i]) : before[i]));
    check(warnings.str().empty() == (file.size() == before.size()));
  }

  kivo::host::savePersistentFile(*unit, scratchFile());
  unit->globalMemPersist() = before;
  std::ostringstream again;
  check(kivo::host::restorePersistentFile(*unit, scratchFile(), again));
  check(unit->globalMemPersist() == restored);
  check(again.str().empty());
  std::filesystem::remove(scratchFile());
  return 0;
}
