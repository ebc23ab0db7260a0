#include <kivo/ga/client/ClientImpl.h>

#include "Fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>

namespace {

using kivo::ga::client::ClientImpl;
using namespace kivo::ga::client::test;
namespace gafake = kivo::gafake;
using Clock = std::chrono::steady_clock;
using After = gafake::Reply::After;

constexpr ClientImpl::Limits kLimits{1000, 600};

// The ways a controller can misbehave on one request.
struct Fault {
  const char* name;
  gafake::Reply reply;
  bool breaksConnection;  // the exchange fails with state 11
};

const Fault kFaults[] = {
    {"never answers", {{}, After::Hang}, true},
    {"closes mid-header", {{102, 4, 0}, After::Close}, true},
    {"closes mid-payload", {{102, 4, 0, 0, 0, 1, 2}, After::Close}, true},
    {"announces a huge payload", {{102, 0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3}, After::Hang}, true},
    {"announces just over the bound", {{102, 1, 0, 0, 0x10}, After::Hang}, true},
    {"sends an unknown code", {gafake::frame(200, gafake::Bytes{1, 2, 3})}, false},
    {"refuses", {gafake::frame(101)}, false},
    // Download answers out of place must leave the download alone.
    {"answers with an image", {gafake::frame(104, gafake::Bytes{4, 0, 0, 0, 0, 0, 0, 0, 'P', 0})}, false},
    {"answers with a program list", {gafake::frame(107, gafake::Bytes{1, 0, 0, 0, 'X', 0})}, false},
};

gafake::FakeController::Handler faultOn(std::uint8_t code, const gafake::Reply& reply) {
  return [code, reply](const gafake::Request& request) { return request.code == code ? reply : gafake::Reply{}; };
}

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

TEST(FaultTest, OpenFailsWithinItsLimitsWhateverTheFirstAnswer) {
  for (const Fault& fault : kFaults) {
    SCOPED_TRACE(fault.name);
    SampleController controller({"Main"}, faultOn(6, fault.reply));
    ClientImpl client(kLimits);
    const auto start = Clock::now();
    if (fault.breaksConnection) {
      EXPECT_THROW(client.open("127.0.0.1", controller.port()), std::runtime_error);
      EXPECT_EQ(client.deviceState(), KivoGaDevice_CommunicationFailed);
    } else {
      // The download goes on without device information.
      client.open("127.0.0.1", controller.port());
      EXPECT_STREQ(client.deviceName(), "");
      EXPECT_EQ(client.variableCount(), 9);
      EXPECT_NE(client.deviceState(), KivoGaDevice_CommunicationFailed);
    }
    EXPECT_LT(seconds(start), 5.0);
  }
}

TEST(FaultTest, AHugeLengthFailsAtOnceInsteadOfWaiting) {
  SampleController controller({"Main"}, faultOn(6, kFaults[3].reply));
  ClientImpl client(ClientImpl::Limits{5000, 30000});
  const auto start = Clock::now();
  EXPECT_THROW(client.open("127.0.0.1", controller.port()), std::runtime_error);
  EXPECT_LT(seconds(start), 10.0);
}

TEST(FaultTest, ReadFailsAsEachFaultDemands) {
  for (const Fault& fault : kFaults) {
    SCOPED_TRACE(fault.name);
    SampleController controller({"Main"}, faultOn(1, fault.reply));
    ClientImpl client(kLimits);
    client.open("127.0.0.1", controller.port());
    const unsigned char before = *client.get(0, 16);
    const auto start = Clock::now();
    const unsigned char* at = client.read(0, 16, 2);
    EXPECT_LT(seconds(start), 5.0);
    if (fault.breaksConnection) {
      EXPECT_EQ(at, nullptr);
      EXPECT_EQ(client.deviceState(), KivoGaDevice_CommunicationFailed);
      EXPECT_EQ(client.lastResult(), KivoGaError_Communication);
      EXPECT_EQ(client.lastExchange(), KivoGaError_Communication);
      EXPECT_FALSE(client.isConnected());
      // The downloaded layout stays; every later exchange fails at once.
      EXPECT_EQ(client.variableCount(), 9);
      const unsigned char value = 1;
      EXPECT_EQ(client.write(0, 0, &value, 1), 0);
      EXPECT_EQ(client.start(), KivoGaError_Communication);
      EXPECT_EQ(client.status(), KivoGaDevice_StatusFailed);
      EXPECT_EQ(client.deviceState(), KivoGaDevice_CommunicationFailed);
    } else {
      ASSERT_NE(at, nullptr);
      EXPECT_EQ(*at, before);
      EXPECT_TRUE(client.isConnected());
    }
  }
}

TEST(FaultTest, AShortMemoryAnswerCopiesNothing) {
  const gafake::Reply shortData{gafake::frame(103, gafake::Bytes{0xEE})};
  SampleController controller({"Main"}, [&shortData](const gafake::Request& request) {
    return request.code == 1 || request.code == 2 ? shortData : gafake::Reply{};
  });
  ClientImpl client(kLimits);
  client.open("127.0.0.1", controller.port());
  const std::vector<unsigned char> before = *client.mirror(0);
  ASSERT_NE(client.read(0, 0, 4), nullptr);
  KivoGaMemInfo_t a{0, 0, 1}, b{0, 8, 1};
  const std::vector<const KivoGaMemInfo_t*> list = {&a, &b};
  EXPECT_EQ(client.synch(list, true), KivoGaError_None);
  EXPECT_EQ(client.lastExchange(), KivoGaError_Refused);
  EXPECT_EQ(*client.mirror(0), before);
}

TEST(FaultTest, MalformedDownloadsFailOpen) {
  struct Case {
    const char* name;
    std::uint8_t code;
    gafake::Reply reply;
  };
  const gafake::Bytes tooMany = {0xFF, 0xFF, 0xFF, 0x7F, 'M', 0};
  const Case cases[] = {
      {"program count beyond the payload", 10, {gafake::frame(107, tooMany)}},
      {"program list without a count", 10, {gafake::frame(107, gafake::Bytes{1})}},
      {"truncated image", 5, {gafake::frame(104, gafake::Bytes{4, 0, 0, 0, 0, 0, 0, 0, 'P'})}},
      {"no image", 5, {gafake::frame(100)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SampleController controller({"Main"}, faultOn(c.code, c.reply));
    ClientImpl client(kLimits);
    EXPECT_ANY_THROW(client.open("127.0.0.1", controller.port()));
    EXPECT_FALSE(client.isConnected());
    EXPECT_EQ(client.variableCount(), 0);
  }
}

TEST(FaultTest, ConnectingWhereNothingListensFails) {
  std::uint16_t port = 0;
  {
    SampleController controller;
    port = controller.port();
  }
  ClientImpl client(kLimits);
  EXPECT_THROW(client.open("127.0.0.1", port), std::exception);
  EXPECT_FALSE(client.isConnected());
}

}  // namespace

namespace {

// Every exchange the client makes after its download, each met by every
// fault on its own request code.
struct Operation {
  const char* name;
  std::uint8_t code;
  // Runs the operation; true when its result reports a failure.
  bool (*failed)(ClientImpl&);
  bool reads;  // an answer without the data counts as refused
  bool refusalFails = false;  // a refused answer is a failed result too
};

const Operation kOperations[] = {
    {"write", 3, [](ClientImpl& c) { const unsigned char v = 5; return c.write(kGlobal, 0, &v, 1) == 0; }, false,
     true},
    {"synch read", 2,
     [](ClientImpl& c) {
       KivoGaMemInfo_t a{0, 0, 1}, b{kGlobal, 4, 4};
       const std::vector<const KivoGaMemInfo_t*> list = {&a, &b};
       return c.synch(list, true) != KivoGaError_None;
     },
     true},
    {"synch write", 4,
     [](ClientImpl& c) {
       KivoGaMemInfo_t a{0, 0, 1};
       const std::vector<const KivoGaMemInfo_t*> list = {&a};
       return c.synch(list, false) != KivoGaError_None;
     },
     false},
    {"start", 7, [](ClientImpl& c) { return c.start() == KivoGaError_Communication; }, false},
    {"stop", 8, [](ClientImpl& c) { return c.stop() == KivoGaError_Communication; }, false},
    {"status", 9,
     [](ClientImpl& c) {
       const KivoGaClient_DeviceState s = c.status();
       return s == KivoGaDevice_StatusFailed || s == KivoGaDevice_CommunicationFailed;
     },
     false},
};

TEST(FaultTest, EveryOperationFailsWithinItsLimitAndBreaksOnlyOnBrokenTransfers) {
  for (const Operation& op : kOperations) {
    for (const Fault& fault : kFaults) {
      SCOPED_TRACE(std::string(op.name) + ", " + fault.name);
      SampleController controller({"Main"}, faultOn(op.code, fault.reply));
      ClientImpl client(kLimits);
      client.open("127.0.0.1", controller.port());
      const std::vector<unsigned char> mirror = *client.mirror(0);
      const auto start = Clock::now();
      const bool failed = op.failed(client);
      EXPECT_LT(seconds(start), 5.0);
      const bool refused = (!fault.reply.bytes.empty() && fault.reply.bytes[0] == 101) || op.reads;
      EXPECT_EQ(failed, fault.breaksConnection || (refused && op.refusalFails));
      EXPECT_EQ(client.deviceState() == KivoGaDevice_CommunicationFailed, fault.breaksConnection);
      EXPECT_EQ(client.isConnected(), !fault.breaksConnection);
      EXPECT_EQ(client.lastExchange(), fault.breaksConnection ? KivoGaError_Communication
                                       : refused              ? KivoGaError_Refused
                                                              : KivoGaError_None);
      // Whatever came back, the program mirror holds what it held.
      EXPECT_EQ(*client.mirror(0), mirror);
    }
  }
}

}  // namespace
