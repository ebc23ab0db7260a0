// kivo-stc end to end: what users see of the tool, and an ST application it
// compiled, debugged by ST line with kivo-run --debug and kivo-dbg.
#include "ChildProcess.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using kivo::run::testing::ChildProcess;
using namespace std::chrono_literals;
using testing::HasSubstr;

constexpr auto kTimeout = 60s;

class Folder {
 public:
  Folder() : path_(fs::temp_directory_path() / ("kivo-stc-tool-" + std::to_string(::getpid()) + "-" + std::to_string(next()))) {
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  fs::path write(const std::string& name, const std::string& text) const {
    std::ofstream(path_ / name) << text;
    return path_ / name;
  }
  const fs::path& path() const { return path_; }

 private:
  static int next() {
    static int n = 0;
    return n++;
  }
  fs::path path_;
};

struct ToolRun {
  int status;
  std::string out;
  std::string err;
};

ToolRun stc(const std::vector<std::string>& args) {
  ChildProcess child(KIVO_STC, args);
  const int status = child.wait(kTimeout);
  return {status, child.out(), child.err()};
}

// Line numbers matter: the debugger test stops on them.
constexpr const char* kPlant = R"(FUNCTION_BLOCK Filter
VAR_INPUT x : REAL; END_VAR
VAR_OUTPUT y : REAL; END_VAR
  y := y + (x - y) / 4.0;
END_FUNCTION_BLOCK

PROGRAM Main
VAR f : Filter; n : DINT; END_VAR
  n := n + 1;
  f(x := DINT_TO_REAL(n));
END_PROGRAM
)";

TEST(KivoStcTest, WritesTheThreeFilesBesideEachOther) {
  Folder dir;
  const fs::path src = dir.write("plant.st", kPlant);
  const ToolRun r = stc({"-o", (dir.path() / "out").string(), "--keep-cpp", "--cxx", KIVO_TEST_CXX, src.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* f : {"plant.kvu", "libplant.so", "plant.app.json", "plant.cpp"}) {
    EXPECT_TRUE(fs::exists(dir.path() / "out" / f)) << f;
  }
  const ToolRun named = stc({"-o", dir.path().string(), "--name", "Other", "--no-debug", src.string()});
  ASSERT_EQ(named.status, 0) << named.err;
  EXPECT_TRUE(fs::exists(dir.path() / "libOther.so"));
  EXPECT_FALSE(fs::exists(dir.path() / "Other.cpp"));
}

TEST(KivoStcTest, ExitCodesTellSourceErrorsFromUsageAndToolFailures) {
  Folder dir;
  const fs::path bad = dir.write("bad.st", "PROGRAM Main\nVAR a : INT; END_VAR\n  a := b;\n  a := TRUE;\nEND_PROGRAM\n");
  const ToolRun errors = stc({"-o", dir.path().string(), bad.string()});
  EXPECT_EQ(errors.status, 1);
  EXPECT_THAT(errors.err, HasSubstr(bad.string() + ":3:8: error: "));
  EXPECT_THAT(errors.err, HasSubstr(bad.string() + ":4:8: error: "));  // every error, not only the first
  EXPECT_FALSE(fs::exists(dir.path() / "bad.kvu"));

  EXPECT_EQ(stc({}).status, 2);
  EXPECT_EQ(stc({"--bogus", bad.string()}).status, 2);
  const ToolRun missing = stc({(dir.path() / "none.st").string()});
  EXPECT_EQ(missing.status, 2);
  EXPECT_THAT(missing.err, HasSubstr("cannot open"));

  const fs::path good = dir.write("good.st", kPlant);
  const ToolRun noCompiler = stc({"-o", dir.path().string(), "--cxx", "no-such-compiler-here", good.string()});
  EXPECT_EQ(noCompiler.status, 2);
  EXPECT_THAT(noCompiler.err, HasSubstr("no-such-compiler-here"));
  EXPECT_FALSE(fs::exists(dir.path() / "good.kvu"));
}

TEST(KivoStcTest, DebugsTheApplicationByStLineAndStepsIntoAFunctionBlock) {
  Folder dir;
  const fs::path src = dir.write("plant.st", kPlant);
  ASSERT_EQ(stc({"-o", dir.path().string(), src.string()}).status, 0);

  ChildProcess run(KIVO_RUN, {(dir.path() / "plant.kvu").string(), "--debug", "127.0.0.1:0", "--period", "5ms"});
  ASSERT_TRUE(run.waitForOutput("on port ", kTimeout)) << run.err() << run.out();
  std::smatch m;
  const std::string all = run.out() + run.err();
  ASSERT_TRUE(std::regex_search(all, m, std::regex("Main on port ([0-9]+)"))) << all;

  ChildProcess dbg(KIVO_DBG, {"127.0.0.1:" + m[1].str(), "--timeout", "5000", "-c", "break Main 10", "--wait-stop",
                              "5", "-c", "bt", "-c", "step", "-c", "wait 5", "-c", "bt", "-c", "clear", "-c", "continue"});
  EXPECT_EQ(dbg.wait(kTimeout), 0) << dbg.err();
  EXPECT_EQ(dbg.out(), "ok\nstopped at Main:10\n#0  Main at line 10\nstopped at Filter:4\n#0  Filter at line 4\n#1  Main at line 10\nok\n");
  run.signal(SIGTERM);
  EXPECT_EQ(run.wait(kTimeout), 0) << run.err();
}

}  // namespace
