// Copies the committed seed corpus (Structured Text files) into the
// directory given as the only argument.
#include <filesystem>
#include <iostream>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: " << argv[0] << " DIR\n";
    return 2;
  }
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(KIVO_ST_SEED_DIR, error)) {
    if (entry.path().extension() != ".st") continue;
    std::filesystem::copy_file(entry.path(), std::filesystem::path(argv[1]) / entry.path().filename(),
                               std::filesystem::copy_options::overwrite_existing, error);
    if (error) break;
  }
  if (error) {
    std::cerr << "cannot copy the seed corpus: " << error.message() << '\n';
    return 1;
  }
  return 0;
}
