#include <kivo/dap/StartupLines.h>

#include <gtest/gtest.h>

namespace kivo::dap {
namespace {

TEST(StartupLinesTest, PortsAreTakenFromTheAnnouncements) {
  RuntimePorts ports;
  EXPECT_TRUE(readStartupLine("plant: debugger of program Main on port 40123", ports));
  EXPECT_FALSE(readStartupLine("plant: started", ports));
  EXPECT_TRUE(readStartupLine("plant: debugger of program Slow on port 40124", ports));
  EXPECT_TRUE(readStartupLine("plant: remote access on [::1]:40125", ports));
  ASSERT_EQ(ports.debuggers.size(), 2u);
  EXPECT_EQ(ports.debuggers[0].name, "Main");
  EXPECT_EQ(ports.debuggers[0].port, 40123);
  EXPECT_EQ(ports.debuggers[1].name, "Slow");
  EXPECT_EQ(ports.serve, 40125);
}

TEST(StartupLinesTest, MalformedAnnouncementsChangeNothing) {
  for (const char* line : {"a: debugger of program Main on port 0", "a: debugger of program Main on port 65536",
                           "a: debugger of program Main on port 12x", "a: debugger of program  on port",
                           "a: debugger of program on port 5", "a: remote access on 127.0.0.1",
                           "a: remote access on 127.0.0.1:", "a: remote access on 127.0.0.1:-1"}) {
    SCOPED_TRACE(line);
    RuntimePorts ports;
    EXPECT_FALSE(readStartupLine(line, ports));
    EXPECT_TRUE(ports.debuggers.empty());
    EXPECT_FALSE(ports.serve);
  }
}

}  // namespace
}  // namespace kivo::dap
