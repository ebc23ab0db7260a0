#pragma once

// Writes a seed corpus of byte strings: one file NAME.bin per seed in the
// directory. For the seed generators of the fuzz targets.

#include <fstream>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

namespace kivo::fuzz {

using Seeds = std::vector<std::pair<std::string, std::vector<unsigned char>>>;

/// 0 when every file was written; 1, after a message, when one was not.
inline int writeSeeds(const std::string& directory, const Seeds& seeds) {
  for (const auto& [name, bytes] : seeds) {
    std::ofstream out(directory + "/" + name + ".bin", std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
      std::cerr << "cannot write seed " << name << '\n';
      return 1;
    }
  }
  return 0;
}

}  // namespace kivo::fuzz
