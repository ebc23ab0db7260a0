// The adapter's answers to requests it cannot carry out, without a runtime
// or with one that cannot start: each an error response with a readable
// text, the session left as it was.
#include "Adapter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using nlohmann::json;

class AdapterTest : public ::testing::Test {
protected:
  AdapterTest() : adapter_([this](const json& m) { sent_.push_back(m); }, "kivo-run") {}

  /// Sends the request; its response.
  json request(const std::string& command, json arguments = json::object()) {
    const int seq = seq_++;
    adapter_.handle({{"seq", seq}, {"type", "request"}, {"command", command}, {"arguments", std::move(arguments)}});
    for (const json& m : sent_)
      if (m.value("type", "") == "response" && m.value("request_seq", 0) == seq) return m;
    ADD_FAILURE() << command << " got no response";
    return json::object();
  }

  /// The response's error text; "" for a success.
  std::string error(const std::string& command, json arguments = json::object()) {
    const json r = request(command, std::move(arguments));
    if (r.value("success", false)) return "";
    EXPECT_EQ(r["body"]["error"]["format"], r["message"]) << "the editor shows the same text";
    return r.value("message", "(no message)");
  }

  std::vector<json> sent_;
  kivo::dap::Adapter adapter_;
  int seq_ = 1;
};

TEST_F(AdapterTest, InitializeNamesWhatIsSupported) {
  const json r = request("initialize", {{"adapterID", "kivo"}});
  ASSERT_TRUE(r.value("success", false));
  for (const char* capability : {"supportsConfigurationDoneRequest", "supportsConditionalBreakpoints",
                                 "supportsLogPoints", "supportsSetVariable", "supportsEvaluateForHovers",
                                 "supportsTerminateRequest"}) {
    SCOPED_TRACE(capability);
    EXPECT_EQ(r["body"].value(capability, false), true);
  }
  EXPECT_EQ(r["body"].value("supportsHitConditionalBreakpoints", true), false);
}

TEST_F(AdapterTest, RefusesWhatNeedsASessionOrIsMalformed) {
  struct Case {
    const char* command;
    json arguments;
    const char* says;
  };
  const Case cases[] = {
      {"stackTrace", {{"threadId", 1}}, "launch or attach first"},
      {"setBreakpoints", {{"source", {{"path", "a.st"}}}}, "launch or attach first"},
      {"continue", {{"threadId", 1}}, "launch or attach first"},
      {"scopes", {{"frameId", 100000}}, "launch or attach first"},
      {"evaluate", {{"expression", "x"}}, "launch or attach first"},
      {"terminate", json::object(), "launch or attach first"},
      {"configurationDone", json::object(), "launch or attach first"},
      {"stepBack", json::object(), "does not support the request stepBack"},
      {"launch", json::object(), "launch needs \"image\""},
      {"launch", {{"image", "no-such-dir/app.kvu"}}, "is not a file"},
      {"attach", json::object(), "attach needs \"image\""},
      {"attach", {{"image", "no-such-dir/app.kvu"}, {"debugPort", 4711}}, "is not a file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.arguments.dump());
    const std::string text = error(c.command, c.arguments);
    EXPECT_NE(text.find(c.says), std::string::npos) << text;
  }
  EXPECT_FALSE(adapter_.finished());
  EXPECT_EQ(error("threads"), "") << "no threads before a session, and no error";
}

TEST_F(AdapterTest, RefusesPortsOutOfRangeAndARuntimeThatCannotRun) {
  struct Case {
    json arguments;
    const char* says;
  };
  const Case cases[] = {
      {{{"image", KIVO_DAP_IMAGE}}, "attach needs \"debugPort\""},
      {{{"image", KIVO_DAP_IMAGE}, {"debugPort", 0}}, "from 1 to 65535"},
      {{{"image", KIVO_DAP_IMAGE}, {"debugPort", 70000}}, "from 1 to 65535"},
      {{{"image", KIVO_DAP_IMAGE}, {"debugPort", "4711"}}, "from 1 to 65535"},
      {{{"image", KIVO_DAP_IMAGE}, {"debugPorts", {1, -2}}}, "from 1 to 65535"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.dump());
    const std::string text = error("attach", c.arguments);
    EXPECT_NE(text.find(c.says), std::string::npos) << text;
  }
  EXPECT_NE(error("launch", {{"image", KIVO_DAP_IMAGE}, {"runtimeExecutable", "no-such-dir/kivo-run"}}).find("cannot start"),
            std::string::npos);
  // A runtime that ends at once, without announcing a port.
  EXPECT_NE(error("launch", {{"image", KIVO_DAP_IMAGE}, {"runtimeExecutable", "false"}}).find("kivo-run ended (exit status 1)"),
            std::string::npos);
  EXPECT_NE(error("launch", {{"image", KIVO_DAP_IMAGE}, {"args", "--period 1ms"}}).find("array of texts"), std::string::npos);
}
TEST_F(AdapterTest, DisconnectEndsTheSessionAndLaterRequestsAreRefused) {
  EXPECT_EQ(error("disconnect"), "");
  EXPECT_TRUE(adapter_.disconnected());
  EXPECT_FALSE(adapter_.runtimeLost());
  EXPECT_NE(error("threads").find("the session has ended"), std::string::npos);
}

}  // namespace
