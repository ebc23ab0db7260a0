// kivo-dbg against a real kivo-run --debug, as a script would use them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

/// A child process whose standard output (and error) the test reads.
class Child {
public:
  explicit Child(std::vector<std::string> args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_ = fds[0];
    if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    ::close(out_);
  }

  /// Reads output until the pattern matches it (without one: until the
  /// output ends) or ms pass; the text so far.
  std::string readUntil(const std::regex* pattern, int ms = 5000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pattern || !std::regex_search(text_, *pattern)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{out_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[4096];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) break;
      text_.append(buf, static_cast<std::size_t>(n));
    }
    return text_;
  }
  std::string readUntil(const std::regex& pattern) { return readUntil(&pattern); }
  std::string readAll() { return readUntil(nullptr, 10000); }
  void signal(int s) { ::kill(pid_, s); }
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string text_;
};

struct Result {
  int status;
  std::string output;
};

Result dbg(const std::string& port, std::vector<std::string> args) {
  args.insert(args.begin(), {KIVO_DBG, "127.0.0.1:" + port, "--timeout", "5000"});
  Child child(args);
  std::string out = child.readAll();
  return {child.wait(), out};
}

class EndToEndTest : public ::testing::Test {
protected:
  void SetUp() override {
    run_ = std::make_unique<Child>(std::vector<std::string>{KIVO_RUN, KIVO_ENGINE_IMAGE, "--program", "Counter",
                                                            "--debug", "127.0.0.1:0", "--period", "5ms"});
    std::smatch m;
    const std::string text = run_->readUntil(std::regex("Counter on port ([0-9]+)\n"));
    ASSERT_TRUE(std::regex_search(text, m, std::regex("Counter on port ([0-9]+)\n"))) << text;
    port_ = m[1];
  }
  void TearDown() override {
    run_->signal(SIGTERM);
    EXPECT_EQ(run_->wait(), 0) << run_->readAll();
  }

  std::unique_ptr<Child> run_;
  std::string port_;
};

TEST_F(EndToEndTest, ScriptBreaksInspectsAndContinues) {
  const Result r = dbg(port_, {"-c", "break Counter 12", "--wait-stop", "5", "-c", "bt", "-c", "xo 0 4", "-c",
                               "clear", "-c", "continue"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output.substr(0, r.output.find("0000")),
            "ok\nstopped at Counter:12\n#0  Counter at line 12\n");
  // tick, from the frame at the stop: always 1 at line 12.
  EXPECT_NE(r.output.find("0000000000000000  01 00 00 00"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("ok\n", 3), std::string::npos);
}

TEST_F(EndToEndTest, TracepointTextsAppearInTheHostsOutput) {
  // The tool sees the texts while it is connected.
  Result r = dbg(port_, {"-c", "trace Counter 11 \"count=$Counter.count\" every 20", "--wait-stop", "0.3"});
  EXPECT_EQ(r.status, 1) << r.output;  // no stop: the wait timed out
  EXPECT_TRUE(std::regex_search(r.output, std::regex("message: count=[0-9]+\n"))) << r.output;
  r = dbg(port_, {"--keep", "-c", "trace Counter 11 \"count=$Counter.count\" every 20"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(std::regex_search(run_->readUntil(std::regex("\\[500\\] count=[0-9]+\n")),
                                std::regex("\\[500\\] count=[0-9]+\n")));
  EXPECT_EQ(dbg(port_, {"-c", "cleartrace"}).status, 0);
}

TEST_F(EndToEndTest, ExitCodeTellsWhatFailed) {
  // The program never stops without a breakpoint.
  EXPECT_EQ(dbg(port_, {"--wait-stop", "0.2"}).status, 1);
  EXPECT_EQ(dbg(port_, {"-c", "break Counter"}).status, 1);
  EXPECT_EQ(dbg(port_, {"--bogus"}).status, 1);
  // Refused by the tool, with its reason; the later commands still run.
  // (tick is 1 at line 12: the second point never stops the program.)
  const Result refused = dbg(port_, {"--unit", KIVO_ENGINE_IMAGE, "-c", "break Nope 3", "-c",
                                     "break Counter 12 if Counter.tick == 99"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.output, "kivo-dbg: refused: the unit has no POU Nope\nok\n"
                            "kivo-dbg: on leaving, removed 1 breakpoint\n");
  const Result noImage = dbg(port_, {"--unit", KIVO_DBG, "-c", "bt"});
  EXPECT_EQ(noImage.status, 1);
  EXPECT_EQ(noImage.output, std::string("kivo-dbg: ") + KIVO_DBG + " is not a Kivo unit image\n");
  EXPECT_EQ(dbg(port_, {"--timeout", "-5"}).status, 1);
  // A program left standing at a breakpoint (--keep) is released by the shutdown.
  EXPECT_EQ(dbg(port_, {"--keep", "-c", "break Counter 10", "--wait-stop", "5"}).status, 0);
}

TEST_F(EndToEndTest, LeavingLetsTheProgramRunOnUnlessKept) {
  Result r = dbg(port_, {"-c", "break Counter 12", "--wait-stop", "5"});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("on leaving, removed 1 breakpoint; the program runs on"), std::string::npos) << r.output;
  // The breakpoint is gone and the program runs: no stop comes by itself,
  // and a new breakpoint is reached, which a program left halted never does.
  EXPECT_EQ(dbg(port_, {"--wait-stop", "0.3"}).status, 1);
  EXPECT_EQ(dbg(port_, {"-c", "break Counter 12", "--wait-stop", "5"}).status, 0);

  // With --keep the point stays and the program stands at it.
  r = dbg(port_, {"--keep", "-c", "break Counter 12", "--wait-stop", "5"});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output.find("on leaving"), std::string::npos) << r.output;
  r = dbg(port_, {"-c", "continue", "--wait-stop", "5", "-c", "delete Counter 12"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("stopped at Counter:12"), std::string::npos) << r.output;
}

TEST_F(EndToEndTest, ASignalLeavesTheProgramRunning) {
  // The tracepoint first: the stop can only come once both are set.
  Child child({KIVO_DBG, "127.0.0.1:" + port_, "-c", "trace Counter 11 \"t\"", "-c", "break Counter 12",
               "--wait-stop", "5", "--wait-stop", "30"});
  child.readUntil(std::regex("stopped at Counter:12\n"));
  child.signal(SIGTERM);
  const std::string out = child.readAll();
  EXPECT_EQ(child.wait(), 128 + SIGTERM) << out;
  EXPECT_NE(out.find("removed 1 breakpoint, 1 tracepoint; the program runs on"), std::string::npos) << out;
  EXPECT_EQ(dbg(port_, {"--wait-stop", "0.3"}).status, 1);
  EXPECT_EQ(dbg(port_, {"-c", "break Counter 12", "--wait-stop", "5"}).status, 0);
}

TEST_F(EndToEndTest, AWaitThatTimesOutDoesNotSkipTheCommandsAfterIt) {
  const Result r = dbg(port_, {"-c", "trace Counter 11 \"c=$Counter.count\"", "--wait-stop", "0.2", "-c", "bt",
                               "-c", "cleartrace"});
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("ok (at most every 1000 ms"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("kivo-dbg: the program did not stop within 0 s\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("kivo-dbg: not stopped\n"), std::string::npos) << r.output;
  // cleartrace ran: nothing was left to remove on leaving.
  EXPECT_EQ(r.output.rfind("ok\n"), r.output.size() - 3) << r.output;
}

TEST_F(EndToEndTest, ASecondToolIsToldAtOnceThatAnotherIsConnected) {
  Child first({KIVO_DBG, "127.0.0.1:" + port_, "--wait-stop", "30"});
  // The first tool is served once its first command (none here) is due;
  // a short pause lets it connect.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto begin = std::chrono::steady_clock::now();
  const Result r = dbg(port_, {"-c", "xo 0 4"});
  EXPECT_EQ(r.status, 2) << r.output;
  EXPECT_NE(r.output.find("another tool is connected"), std::string::npos) << r.output;
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(4));
  first.signal(SIGTERM);
  first.wait();
}

TEST_F(EndToEndTest, AScriptOnStandardInputStopsAtItsFirstFailure) {
  Child child({"/bin/sh", "-c",
               std::string("printf 'xo 0 4\\nbogus\\nxo 0 4\\n' | ") + KIVO_DBG + " 127.0.0.1:" + port_});
  const std::string out = child.readAll();
  EXPECT_EQ(child.wait(), 1);
  // One dump of the frame's first bytes, then the failure, and no more.
  EXPECT_TRUE(std::regex_match(out, std::regex("0000000000000000 ( [0-9a-f]{2}){4} +\\|.{4}\\|\n"
                                               "kivo-dbg: unknown command bogus \\(try help\\)\n")))
      << out;
}

// The Demo, compiled from ST, under the debugger and remote access at once.
class DemoTest : public ::testing::Test {
protected:
  void SetUp() override {
    run_ = std::make_unique<Child>(std::vector<std::string>{KIVO_RUN, KIVO_DEMO_IMAGE, "--debug", "127.0.0.1:0",
                                                            "--serve", "127.0.0.1:0", "--period", "5ms"});
    const std::regex debug("program Main on port ([0-9]+)\n"), serve("remote access on (127.0.0.1:[0-9]+)\n");
    const std::string text = run_->readUntil(std::regex("on port [0-9]+\n(.|\n)*remote access on [0-9.:]+\n|"
                                                        "remote access on [0-9.:]+\n(.|\n)*on port [0-9]+\n"));
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, debug)) << text;
    port_ = m[1];
    ASSERT_TRUE(std::regex_search(text, m, serve)) << text;
    ga_ = m[1];
  }
  void TearDown() override {
    run_->signal(SIGTERM);
    EXPECT_EQ(run_->wait(), 0) << run_->readAll();
  }

  std::unique_ptr<Child> run_;
  std::string port_;
  std::string ga_;
};

std::vector<long> displayed(const std::string& out, const std::string& line) {
  std::vector<long> values;
  const std::regex pattern(line + " = ([0-9]+)\n");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), pattern); it != std::sregex_iterator(); ++it)
    values.push_back(std::stol((*it)[1]));
  return values;
}

TEST_F(DemoTest, PrintsInfoAndDisplaysByNameAtAStop) {
  // Line 46 comes after cycle := cycle + 1; the condition stops it only
  // every other cycle, when toggle is still TRUE from the last one. The
  // first display is made while the program runs (its breakpoint is not
  // set yet), the second while it stands at the stop.
  const Result r = dbg(port_, {"--unit", KIVO_DEMO_IMAGE, "-c", "display Main.cycle", "-c",
                               "break Main 46 if Main.toggle == 1", "--wait-stop", "5", "-c", "display Main.toggle",
                               "-c", "p Main.toggle", "-c", "p Main.motor", "-c", "p Main.history", "-c",
                               "print Main.history[0]", "-c", "p Main.motor.level", "-c", "p .startCount", "-c",
                               "info locals", "-c", "continue", "--wait-stop", "5", "-c", "info breakpoints"});
  ASSERT_EQ(r.status, 0) << r.output;
  // Two stops a cycle pair apart: the displayed counts tell that the reads
  // land on the variable and not on its neighbours.
  const std::vector<long> cycles = displayed(r.output, "1: Main.cycle");
  ASSERT_EQ(cycles.size(), 2u) << r.output;
  EXPECT_EQ(cycles[1], cycles[0] + 2) << r.output;
  // A display made while running waits for the stop; one made at a stop
  // shows at once and not again until the next stop, where both show. (The
  // first cycle's message reaches the tool too if it connected before that
  // cycle ran.)
  const std::string shown = std::regex_replace(r.output, std::regex("message: Demo started, start number 1\n"), "");
  EXPECT_TRUE(std::regex_search(shown, std::regex("^1: Main.cycle \\(shown at every stop\\)\nok\n"
                                                 "stopped at Main:46\n1: Main.cycle = [0-9]+\n"
                                                 "2: Main.toggle = TRUE\nMain.toggle = TRUE\n")))
      << r.output;
  EXPECT_TRUE(std::regex_search(shown, std::regex("\nstopped at Main:46\n1: Main.cycle = [0-9]+\n"
                                                 "2: Main.toggle = TRUE\n"
                                                 "1  Main line 46  if Main.toggle == 1  hit 2 times\n")))
      << r.output;
  for (const char* line :
       {"Main.motor = \\(speed := [0-9.]+, running := (TRUE|FALSE), level := [0-9]+\\)\n",
        "Main.history = \\[(-?[0-9]+, ){7}-?[0-9]+\\]\n", "Main.history\\[0\\] = -?[0-9]+\n",
        "Main.motor.level = [0-9]+\n", "\\.startCount = 1\n", "\ncycle = [0-9]+\ntoggle = TRUE\nramp = [0-9.]+\n",
        "\nonDelay = \\(IN := (TRUE|FALSE), PT := T#2s, Q := (TRUE|FALSE), ET := T#", "\nstarted = TRUE\n"}) {
    SCOPED_TRACE(line);
    EXPECT_TRUE(std::regex_search(r.output, std::regex(line))) << r.output;
  }
  EXPECT_EQ(cycles[0], std::stol(r.output.substr(r.output.find("\ncycle = ") + 9))) << r.output;
}

TEST_F(DemoTest, SetWritesThroughRemoteAccessAndRefusesWhatItCannotReach) {
  // While the program stands at line 46, a global written through remote
  // access is read back through the debugger; its own variables are refused
  // at once rather than after remote access's wait.
  Result r = dbg(port_, {"--unit", KIVO_DEMO_IMAGE, "--ga", ga_, "-c", "break Main 46", "--wait-stop", "5", "-c",
                         "set .gTotalCycles = 16#100", "-c", "p .gTotalCycles", "-c", "set Main.ramp = 2.5", "-c",
                         "set .gTotalCycles = 'text'", "-c", "p Main.nope", "-c", "set Main.nope = 1"});
  EXPECT_EQ(r.status, 1) << r.output;
  for (const char* line : {"\n.gTotalCycles = 256\n", "kivo-dbg: cannot set Main.ramp while its program stands at a stop",
                           "kivo-dbg: .gTotalCycles: ", "kivo-dbg: program Main has no variable nope\n",
                           "kivo-dbg: the controller has no variable Main.nope\n",
                           "on leaving, removed 1 breakpoint; the program runs on"}) {
    SCOPED_TRACE(line);
    EXPECT_NE(r.output.find(line), std::string::npos) << r.output;
  }
  // While it runs, the write goes between two cycles: the structure's
  // member named keeps the value until the program's next assignment, the
  // others keep theirs; started is never assigned FALSE by the program.
  r = dbg(port_, {"--unit", KIVO_DEMO_IMAGE, "--ga", ga_, "-c", "set Main.started = FALSE", "-c", "p Main.started"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(std::regex_search(r.output, std::regex("Main.started = (TRUE|FALSE)\n"))) << r.output;
  EXPECT_TRUE(std::regex_search(run_->readUntil(std::regex("start number 2\n")), std::regex("start number 2\n")));

  // Without the means, each says what it needs.
  const struct {
    std::vector<std::string> args;
    const char* error;
  } rows[] = {
      {{"-c", "p Main.cycle"}, "reading a variable needs --unit IMAGE"},
      {{"-c", "set Main.cycle = 1"}, "give --ga HOST:PORT"},
      {{"--unit", KIVO_DEMO_IMAGE, "-c", "info locals"}, "not stopped"},
      {{"--unit", KIVO_DEMO_IMAGE, "-c", "undisplay 3"}, "no display number 3"},
      {{"--ga", "127.0.0.1:1", "-c", "bt"}, "cannot reach the remote access of 127.0.0.1:1"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.error);
    r = dbg(port_, row.args);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.output.find(row.error), std::string::npos) << r.output;
  }
}

TEST(EndToEnd, InfoLocalsSaysWhichVariablesHaveNoAddress) {
  Child run({KIVO_RUN, KIVO_LOCALS_IMAGE, "--debug", "127.0.0.1:0", "--period", "5ms"});
  std::smatch m;
  const std::string text = run.readUntil(std::regex("Main on port ([0-9]+)\n"));
  ASSERT_TRUE(std::regex_search(text, m, std::regex("Main on port ([0-9]+)\n"))) << text;
  const std::string port = m[1];
  // Stopped in the function, in the function block, then in the program.
  const Result r = dbg(port, {"--unit", KIVO_LOCALS_IMAGE, "-c", "break Twice 10", "--wait-stop", "5", "-c",
                              "info locals", "-c", "clear", "-c", "break Adder 21", "-c", "continue", "--wait-stop",
                              "5", "-c", "info locals", "-c", "clear", "-c", "break Main 33", "-c", "continue",
                              "--wait-stop", "5", "-c", "info locals", "-c", "p Main.scratch"});
  EXPECT_EQ(r.status, 1) << r.output;  // the temporary cannot be printed
  for (const char* line :
       {"stopped at Twice:10\na \\(INT\\): not reachable: a variable of the call[^\n]*\nt \\(INT\\): not reachable",
        "stopped at Adder:21\nstep \\(INT\\): not reachable: kept in the instance being called[^\n]*"
        "\\(Program.instance.step\\)\ntotal \\(DINT\\): not reachable",
        "stopped at Main:33\nn = [0-9]+\nsum = \\(step := -?[0-9]+, total := -?[0-9]+\\)\n"
        "scratch \\(INT\\): not reachable: a temporary",
        "kivo-dbg: Main.scratch is not reachable: a temporary"}) {
    SCOPED_TRACE(line);
    EXPECT_TRUE(std::regex_search(r.output, std::regex(line))) << r.output;
  }
  run.signal(SIGTERM);
  EXPECT_EQ(run.wait(), 0);
}

TEST(EndToEnd, AnApplicationChangeNamesThePointsItDroppedAndTheSessionForgetsThem) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("kivo-dbg-change-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "watch");
  const fs::path before = fs::path(KIVO_CHANGE_BEFORE).parent_path(), after = fs::path(KIVO_CHANGE_AFTER).parent_path();
  for (const char* name : {"plant.kvu", "libplant.so", "plant.app.json"}) fs::copy_file(before / name, dir / name);
  Child run({KIVO_RUN, (dir / "plant.kvu").string(), "--debug", "127.0.0.1:0", "--period", "1ms", "--online-change",
             "--watch-app", (dir / "watch").string()});
  std::smatch m;
  const std::string text = run.readUntil(std::regex("Main on port ([0-9]+)\n"));
  ASSERT_TRUE(std::regex_search(text, m, std::regex("Main on port ([0-9]+)\n"))) << text;
  // Line 57 is a statement of both versions of Main, line 74 of the old one
  // only; edits, which only the new code counts, holds the stop back until
  // the change has been told.
  Child tool({KIVO_DBG, "127.0.0.1:" + std::string(m[1]), "--timeout", "5000", "-c", "break Main 74 if Main.edits > 0",
              "-c", "delete Main 74", "-c", "break Main 57 if Main.edits > 200", "-c",
              "break Main 74 if Main.edits > 0", "-c", "trace Main 74 \"old\" every 100000", "--wait-stop", "30", "-c",
              "info breakpoints"});
  const std::regex set("^(ok\n(message: old\n)?){5}");
  ASSERT_TRUE(std::regex_search(tool.readUntil(set), set));
  // The native image and the manifest first, then the unit image.
  for (const char* name : {"libplant.so", "plant.app.json", "plant.kvu"}) {
    fs::copy_file(after / name, dir / "watch" / ("." + std::string(name)));
    fs::rename(dir / "watch" / ("." + std::string(name)), dir / "watch" / name);
  }
  const std::string out = tool.readAll();
  EXPECT_EQ(tool.wait(), 0) << out;
  // Breakpoint 1 went with the delete: the dropped one is the session's 3.
  const std::string told =
      "the application was changed: the program runs the new code\n"
      "the application was changed; breakpoint 3 at Main line 74 dropped: the changed application has no "
      "statement there\n"
      "the application was changed; tracepoint at Main line 74 dropped: the changed application has no statement "
      "there\n"
      "stopped at Main:57\n"
      "2  Main line 57  if Main.edits > 200  hit 1 time\n"
      // On leaving only the breakpoint the change kept is removed.
      "kivo-dbg: on leaving, removed 1 breakpoint; the program runs on\n";
  EXPECT_NE(out.find(told), std::string::npos) << out;
  run.signal(SIGTERM);
  EXPECT_EQ(run.wait(), 0) << run.readAll();
  fs::remove_all(dir);
}

TEST(EndToEnd, NoServerIsAConnectionFailure) {
  EXPECT_EQ(dbg("1", {"-c", "bt"}).status, 2);
}

}  // namespace
