// Reads arbitrary bytes as a host configuration file, the way the host tool
// does. The configuration is either taken or refused with
// std::runtime_error; nothing else may leave. Relative paths in it (csv
// files, plug-ins) resolve inside a scratch directory that holds one csv
// file, so the generator that reads one is reached too.
#include <zun/core/Host.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace {

std::filesystem::path scratch;

void removeScratch() {
  std::error_code ignored;
  std::filesystem::remove_all(scratch, ignored);
}

const std::filesystem::path& configFile() {
  static const std::filesystem::path file = [] {
    std::string name = (std::filesystem::temp_directory_path() / "kivo-fuzz-host-config-XXXXXX").string();
    if (!mkdtemp(name.data())) std::abort();
    scratch = name;
    std::atexit(removeScratch);
    std::ofstream(scratch / "values.csv") << "time,value\n0,5\n0.05,6.5\n0.1,7\n";
    return scratch / "config.json";
  }();
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::filesystem::path& file = configFile();
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) std::abort();
  }
  zun::core::Host host;
  try {
    host.configure(file.string());
  } catch (const std::runtime_error&) {
    // a refused configuration
  }
  return 0;
}
