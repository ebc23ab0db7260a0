// kivo-stc: compiles Structured Text files into a unit image, the native
// image it names and the application manifest, side by side in one folder.
#include <kivo/stc/Backend.h>
#include <kivo/stc/Diagnostics.h>
#include <kivo/stc/Frontend.h>
#include <kivo/stc/Model.h>
#include <kivo/stc/NativeBuild.h>
#include <kivo/stc/SourceManager.h>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int kSourceErrors = 1;
constexpr int kFailure = 2;

/// Failures of files and tools, reported with exit code 2.
struct ToolFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ToolFailure("cannot open " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw ToolFailure("cannot read " + path.string());
  return text.str();
}

void writeFile(const fs::path& path, const std::string& bytes) {
  const fs::path part = path.string() + ".part";
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    if (!out) throw ToolFailure("cannot write " + part.string());
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) throw ToolFailure("cannot write " + part.string());
  }
  std::error_code ec;
  fs::rename(part, path, ec);
  if (ec) throw ToolFailure("cannot write " + path.string() + ": " + ec.message());
}

/// Where the kit's headers and kivo-vm-cc lie, relative to this program:
/// a kivo-stc.paths file beside it names them (the build tree and the
/// installed prefix both have one); without it ../include and ../lib.
kivo::stc::Toolchain findKit() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) throw ToolFailure("cannot find where kivo-stc lies: " + ec.message());
  const fs::path dir = self.parent_path();
  kivo::stc::Toolchain tc;
  const fs::path paths = dir / "kivo-stc.paths";
  if (fs::exists(paths)) {
    nlohmann::json j;
    try {
      j = nlohmann::json::parse(readFile(paths));
      for (const auto& inc : j.at("include")) tc.includeDirs.push_back((dir / inc.get<std::string>()).lexically_normal().string());
      tc.libraryDir = (dir / j.at("lib").get<std::string>()).lexically_normal().string();
    } catch (const nlohmann::json::exception& e) {
      throw ToolFailure(paths.string() + ": " + e.what());
    }
  } else {
    tc.includeDirs.push_back((dir / ".." / "include").lexically_normal().string());
    tc.libraryDir = (dir / ".." / "lib").lexically_normal().string();
  }
  for (const std::string& inc : tc.includeDirs) {
    if (fs::exists(fs::path(inc) / "kivo" / "vm" / "Context.h")) return tc;
  }
  throw ToolFailure("the kit's headers (kivo/vm/Context.h) are not where kivo-stc expects them");
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Compiles Structured Text into a unit image NAME.kvu, its native image libNAME.so and the "
               "application manifest NAME.app.json."};
  std::vector<std::string> files;
  std::string outDir = ".";
  std::string name;
  bool noDebug = false;
  bool keepCpp = false;
  std::string cxx;
  app.add_option("files", files, "Structured Text source files")->required();
  app.add_option("-o", outDir, "folder to write into (default: the current folder)");
  app.add_option("--name", name, "application name (default: the first file's stem)");
  app.add_flag("--no-debug", noDebug, "no line reports or call brackets: full speed, no debugging");
  app.add_flag("--keep-cpp", keepCpp, "leave the generated C++ beside the images");
  app.add_option("--cxx", cxx, "C++ compiler (default: $CXX, else c++)");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return kFailure;
  }

  try {
    kivo::stc::SourceManager sources;
    for (const std::string& f : files) sources.addFile(f, readFile(f));
    kivo::stc::Frontend::addStandardLibrary(sources);
    if (name.empty()) name = fs::path(files.front()).stem().string();
    if (name.empty() || name.find_first_of("/\\") != std::string::npos) throw ToolFailure("bad application name '" + name + "'");

    kivo::stc::Diagnostics diagnostics(sources);
    const auto model = kivo::stc::Frontend::check(sources, diagnostics);
    diagnostics.printAll(std::cerr);
    if (diagnostics.hasErrors()) return kSourceErrors;

    kivo::stc::Diagnostics backendDiagnostics(sources);
    std::optional<kivo::stc::Artifacts> generated;
    try {
      generated = kivo::stc::Backend::generate(*model, sources, backendDiagnostics, {name, !noDebug});
    } catch (const std::invalid_argument& e) {
      std::cerr << "kivo-stc: internal compiler fault: " << e.what() << "\n";
      return kFailure;
    }
    backendDiagnostics.printAll(std::cerr);
    if (!generated) return kSourceErrors;
    const kivo::stc::Artifacts& artifacts = *generated;

    kivo::stc::Toolchain tc = findKit();
    if (!cxx.empty()) tc.cxx = cxx;
    else if (const char* env = std::getenv("CXX"); env && *env) tc.cxx = env;

    const fs::path dir(outDir);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw ToolFailure("cannot create " + dir.string() + ": " + ec.message());
    const fs::path cpp = dir / (name + ".cpp");
    writeFile(cpp, artifacts.nativeSource);
    const fs::path lib = dir / artifacts.nativeLib;
    const fs::path partLib = lib.string() + ".part";
    const kivo::stc::NativeBuildResult built = kivo::stc::NativeBuild::build(tc, cpp.string(), partLib.string());
    if (!keepCpp) fs::remove(cpp, ec);
    if (!built.ok) {
      fs::remove(partLib, ec);
      std::cerr << "kivo-stc: internal compiler fault: the generated C++ does not compile with " << tc.cxx
                << " (please report it with the source):\n"
                << built.output;
      return kFailure;
    }
    fs::rename(partLib, lib, ec);
    if (ec) throw ToolFailure("cannot write " + lib.string() + ": " + ec.message());
    writeFile(dir / (name + ".kvu"), artifacts.unitImage);
    writeFile(dir / (name + ".app.json"), artifacts.manifest);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "kivo-stc: error: " << e.what() << "\n";
    return kFailure;
  }
}
