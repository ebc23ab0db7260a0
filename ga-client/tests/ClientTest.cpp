#include <kivo/ga/client/ClientImpl.h>

#include "Fixture.h"

#include <kivo/vm/Variable.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

namespace {

using kivo::ga::client::ClientImpl;
using namespace kivo::ga::client::test;
namespace gafake = kivo::gafake;

constexpr ClientImpl::Limits kShort{2000, 2000};

struct Opened {
  explicit Opened(std::vector<std::string> programs = {"Main"}, gafake::FakeController::Handler fault = nullptr)
      : controller(std::move(programs), std::move(fault)), client(kShort) {
    client.open("127.0.0.1", controller.port());
  }
  SampleController controller;
  ClientImpl client;
};

std::vector<std::string> names(const ClientImpl& client) {
  std::vector<std::string> out;
  for (int i = 0; i < client.variableCount(); ++i) out.push_back(client.variable(i)->name());
  return out;
}

TEST(ClientTest, OpenDownloadsDeviceInfoProgramsAndImage) {
  Opened o;
  EXPECT_TRUE(o.client.isConnected());
  EXPECT_STREQ(o.client.deviceName(), "plantctl");
  EXPECT_STREQ(o.client.deviceVersion(), "2.5");
  EXPECT_EQ(o.controller.controller->codes(), (std::vector<std::uint8_t>{6, 10, 5}));
  EXPECT_EQ(names(o.client), (std::vector<std::string>{".gCount", ".gLimits", ".gPoint", ".gTimer", ".pLog", ".pMode",
                                                      "Main.start", "Main.t1", "Main.where"}));
  for (int i = 0; i < o.client.variableCount(); ++i) EXPECT_EQ(o.client.variable(i)->index(), unsigned(i));
  EXPECT_EQ(o.client.variable(-1), nullptr);
  EXPECT_EQ(o.client.variable(o.client.variableCount()), nullptr);
}

TEST(ClientTest, LaysOutProgramVariablesAlignedAndSizesTheMirrors) {
  Opened o;
  const std::vector<std::pair<int, unsigned>> offsets = {{6, 0}, {7, 8}, {8, 24}};
  for (const auto& [index, offset] : offsets) {
    EXPECT_EQ(o.client.variable(index)->linearOffset(), offset);
    EXPECT_EQ(o.client.variable(index)->memorySection(), 0u);
  }
  EXPECT_EQ(o.client.mirror(0)->size(), kMainSize);
  EXPECT_EQ(o.client.mirror(kGlobal)->size(), kGlobalSize);
  EXPECT_EQ(o.client.mirror(kPersistent)->size(), kPersistentSize);
  EXPECT_EQ(o.client.mirror(kPersistent + 7), o.client.mirror(kPersistent));
  // The image's initial bytes stay; padding beyond them is zero.
  EXPECT_EQ((*o.client.mirror(kGlobal))[0], 0x2A);
  EXPECT_EQ((*o.client.mirror(kPersistent))[35], 0x55);
  EXPECT_EQ((*o.client.mirror(kPersistent))[36], 0);
}

TEST(ClientTest, ProgramMissingFromTheImageKeepsItsSectionNumberAndAnEmptyMemory) {
  Opened o({"Ghost", "Main"});
  EXPECT_EQ(o.client.mirror(0)->size(), 0u);
  EXPECT_EQ(o.client.mirror(1)->size(), kMainSize);
  EXPECT_EQ(o.client.variable(6)->memorySection(), 1u);
  EXPECT_EQ(o.client.set(0, 0, "x", 1), 0);
  EXPECT_NE(o.client.read(1, 0, 4), nullptr);
}

TEST(ClientTest, ReadWriteAndSynchMoveBytesBetweenMirrorAndController) {
  Opened o;
  const unsigned char* at = o.client.read(0, 8, 4);
  ASSERT_NE(at, nullptr);
  EXPECT_EQ(at, o.client.get(0, 8));
  EXPECT_EQ(at[0], 0x88);
  EXPECT_EQ(at[3], 0x8B);

  const unsigned char value[] = {1, 2, 3};
  EXPECT_EQ(o.client.write(kGlobal, 4, value, 3), 3);
  EXPECT_EQ(o.controller.simulator.memory(kGlobal)[5], 2);

  // set and get stay local; one synch sends them all.
  const std::size_t before = o.controller.requests();
  EXPECT_EQ(o.client.set(0, 0, value, 1), 1);
  EXPECT_EQ(o.client.set(kPersistent, 39, value + 2, 1), 1);
  EXPECT_EQ(*o.client.get(kPersistent, 39), 3);
  EXPECT_EQ(o.controller.requests(), before);

  KivoGaMemInfo_t a{0, 0, 1}, empty{kGlobal, 40, 0}, b{kPersistent, 39, 1};
  const std::vector<const KivoGaMemInfo_t*> list = {&a, &empty, &b};
  EXPECT_EQ(o.client.synch(list, false), KivoGaError_None);
  EXPECT_EQ(o.controller.simulator.memory(0)[0], 1);
  EXPECT_EQ(o.controller.simulator.memory(kPersistent)[39], 3);

  o.controller.simulator.setMemory(0, SampleController::pattern(kMainSize, 0));
  o.controller.simulator.setMemory(kPersistent, gafake::Bytes(kPersistentSize, 0xEE));
  EXPECT_EQ(o.client.synch(list, true), KivoGaError_None);
  EXPECT_EQ(*o.client.get(0, 0), 0);
  EXPECT_EQ(*o.client.get(kPersistent, 39), 0xEE);
  EXPECT_EQ(o.controller.requests(), before + 2);
}

TEST(ClientTest, RangesOutsideTheirMirrorAreRefusedWithoutTraffic) {
  Opened o;
  const std::size_t before = o.controller.requests();
  const unsigned char byte = 7;
  struct Case {
    const char* name;
    std::uint32_t section, offset, size;
  };
  const Case cases[] = {
      {"past the end", 0, kMainSize - 1, 2},
      {"offset at the end", kGlobal, kGlobalSize, 1},
      {"wrapping size", 0, 8, 0xFFFFFFFFu},
      {"no such program", 1, 0, 1},
      {"between global and persistent", kGlobal + 1, 0, 1},
      {"empty range", 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(o.client.read(c.section, c.offset, c.size), nullptr);
    EXPECT_EQ(o.client.lastExchange(), KivoGaError_Communication);
    EXPECT_EQ(o.client.set(c.section, c.offset, &byte, c.size), 0);
    EXPECT_EQ(o.client.write(c.section, c.offset, &byte, c.size), 0);
    if (c.size != 0) {
      KivoGaMemInfo_t info{c.section, c.offset, c.size};
      const std::vector<const KivoGaMemInfo_t*> list = {&info};
      EXPECT_EQ(o.client.synch(list, true), KivoGaError_Communication);
      EXPECT_EQ(o.client.synch(list, false), KivoGaError_Communication);
    }
  }
  EXPECT_EQ(o.client.get(0, kMainSize), nullptr);
  EXPECT_NE(o.client.get(0, kMainSize - 1), nullptr);
  EXPECT_EQ(o.client.set(0, 0, nullptr, 1), 0);
  EXPECT_EQ(o.controller.requests(), before);
  EXPECT_EQ(o.client.lastResult(), KivoGaError_None);
  EXPECT_TRUE(o.client.isConnected());
}

TEST(ClientTest, ReloadRebuildsTheSameListAndMirrors) {
  Opened o;
  const std::vector<std::string> first = names(o.client);
  o.client.reload();
  EXPECT_EQ(names(o.client), first);
  EXPECT_EQ(o.client.mirror(0)->size(), kMainSize);
  EXPECT_EQ(o.client.mirror(kGlobal)->size(), kGlobalSize);
  EXPECT_EQ(o.client.variable(8)->linearOffset(), 24u);
}

TEST(ClientTest, StartStopAndStatusReachTheController) {
  Opened o;
  EXPECT_EQ(o.client.deviceState(), KivoGaDevice_Initial);
  EXPECT_EQ(o.client.stop(), KivoGaError_None);
  EXPECT_EQ(o.client.status(), gafake::Simulator::kStopped);
  EXPECT_EQ(o.client.start(), KivoGaError_None);
  EXPECT_EQ(o.client.status(), gafake::Simulator::kRunning);
}

TEST(ClientTest, RefusedAnswersShowInTheLastResultAndCopyNothing) {
  Opened o({"Main"}, [](const gafake::Request& request) {
    if (request.code == 1 || request.code == 3 || request.code == 7) return gafake::Reply{gafake::frame(101)};
    return gafake::Reply{};
  });
  const unsigned char before = *o.client.get(0, 4);
  const unsigned char* at = o.client.read(0, 4, 2);
  ASSERT_NE(at, nullptr);
  EXPECT_EQ(*at, before);
  EXPECT_EQ(o.client.lastResult(), KivoGaError_Refused);
  EXPECT_EQ(o.client.lastExchange(), KivoGaError_Refused);
  EXPECT_EQ(o.client.stop(), KivoGaError_None);
  EXPECT_EQ(o.client.lastExchange(), KivoGaError_None);
  EXPECT_EQ(o.client.start(), KivoGaError_Refused);
  const unsigned char value = 9;
  EXPECT_EQ(o.client.write(0, 4, &value, 1), 0) << "a refused write is no write";
  EXPECT_EQ(o.client.lastResult(), KivoGaError_Refused);
  EXPECT_EQ(o.client.lastExchange(), KivoGaError_Refused);
  // A read answered with data is carried out, whatever came before.
  KivoGaMemInfo_t info{kGlobal, 0, 4};
  const std::vector<const KivoGaMemInfo_t*> list = {&info};
  EXPECT_EQ(o.client.synch(list, true), KivoGaError_None);
  EXPECT_EQ(o.client.lastExchange(), KivoGaError_None);
  EXPECT_EQ(o.client.lastResult(), KivoGaError_Refused);
}

TEST(ClientTest, AFailedReloadLeavesNothingToTouch) {
  std::atomic<bool> refuseImage{false};
  Opened o({"Main"}, [&refuseImage](const gafake::Request& request) {
    if (request.code == 5 && refuseImage) return gafake::Reply{gafake::frame(101)};
    return gafake::Reply{};
  });
  refuseImage = true;
  try {
    o.client.reload();
    FAIL() << "reload without an image succeeded";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "image not received");
  }
  const std::size_t before = o.controller.requests();
  const unsigned char value = 1;
  EXPECT_EQ(o.client.variableCount(), 0);
  EXPECT_EQ(o.client.get(kGlobal, 0), nullptr);
  EXPECT_EQ(o.client.read(kGlobal, 0, 1), nullptr);
  EXPECT_EQ(o.client.set(kGlobal, 0, &value, 1), 0);
  EXPECT_EQ(o.client.write(kGlobal, 0, &value, 1), 0);
  EXPECT_EQ(o.client.synch({}, true), KivoGaError_Communication);
  EXPECT_EQ(o.controller.requests(), before);
}

TEST(ClientTest, ImageErrorsPassOutOfOpenUnchanged) {
  SampleController controller({"Main"}, [](const gafake::Request& request) {
    if (request.code != 5) return gafake::Reply{};
    gafake::Bytes image(8, 0);
    image[0] = 5;  // image version 5
    return gafake::Reply{gafake::frame(104, image)};
  });
  ClientImpl client(kShort);
  try {
    client.open("127.0.0.1", controller.port());
    FAIL() << "open with a wrong image version succeeded";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "error R1004: Wrong image version for this runtime");
  }
  EXPECT_FALSE(client.isConnected());
  EXPECT_EQ(client.variableCount(), 0);
}

TEST(ClientTest, CloseForgetsEverythingAndTheClientOpensAgain) {
  Opened o;
  o.client.close();
  EXPECT_FALSE(o.client.isConnected());
  EXPECT_EQ(o.client.variableCount(), 0);
  EXPECT_STREQ(o.client.deviceName(), "");
  EXPECT_EQ(o.client.get(kGlobal, 0), nullptr);
  o.client.close();
  o.client.open("127.0.0.1", o.controller.port());
  EXPECT_EQ(o.client.variableCount(), 9);
  EXPECT_EQ(o.controller.controller->connections(), 2);
}

}  // namespace
