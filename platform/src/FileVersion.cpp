#include <Pt/System/FileVersion.h>

#include <sys/stat.h>

namespace Pt::System {

FileVersion FileVersion::of(const std::string& file) {
  struct stat st {};
  if (file.empty() || ::stat(file.c_str(), &st) != 0) return {};
  return {true, static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

}  // namespace Pt::System
