#include <kivo/stc/Diagnostics.h>

#include "Compile.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using namespace kivo::stc;

TEST(DiagnosticsTest, PrintsHeadlineSourceLineAndCaretUnderTheColumn) {
  const auto c = test::compile({{"dir/main.st", "PROGRAM Main\nVAR x : INT; END_VAR\n\tx := y;\nEND_PROGRAM\n"}});
  EXPECT_EQ(c.printed(),
            "dir/main.st:3:7: error: undeclared identifier 'y'\n"
            "\tx := y;\n"
            "\t     ^\n");
}

TEST(DiagnosticsTest, WarningsDoNotCountAsErrors) {
  const auto c = test::compile("PROGRAM Main\nVAR x : INT; END_VAR\nx := INT#32767 + INT#1;\nEND_PROGRAM\n");
  ASSERT_EQ(c.diagnostics->all().size(), 1u) << c.printed();
  EXPECT_EQ(c.diagnostics->errorCount(), 0u);
  EXPECT_EQ(Diagnostics::headline(c.diagnostics->all()[0]),
            "t.st:3:6: warning: constant expression overflows INT; the result wraps");
}

TEST(DiagnosticsTest, ControlBytesInTheSourceLineAreShownAsBlanks) {
  SourceManager sources;
  sources.addFile("b.st", std::string("x\x01y\r\n", 5));
  Diagnostics d(sources);
  d.error({{0, 2}, {0, 3}}, "bad");
  std::ostringstream out;
  d.printAll(out);
  EXPECT_EQ(out.str(), "b.st:1:3: error: bad\nx y\n  ^\n");
}

}  // namespace
