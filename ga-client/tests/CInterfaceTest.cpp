#include <kivo/ga/client/KivoGaClient.h>

#include "Fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using namespace kivo::ga::client::test;

class CInterfaceTest : public ::testing::Test {
protected:
  void SetUp() override {
    client = KivoGaClient_open("127.0.0.1", controller.port());
    ASSERT_NE(client, nullptr);
  }
  void TearDown() override { KivoGaClient_close(client); }

  const KivoGaVariableTag* top(const char* name) const {
    for (int i = 0; i < KivoGaClient_variableCount(client); ++i) {
      const KivoGaVariableTag* v = KivoGaClient_variable(client, i);
      if (std::strcmp(KivoGaVariable_name(v), name) == 0) return v;
    }
    return nullptr;
  }

  SampleController controller;
  KivoGaClientTag* client = nullptr;
};

TEST_F(CInterfaceTest, ListsTheVariablesWithTheirModel) {
  EXPECT_TRUE(KivoGaClient_isConnected(client));
  EXPECT_STREQ(KivoGaClient_deviceName(client), "plantctl");
  ASSERT_EQ(KivoGaClient_variableCount(client), 9);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(KivoGaVariable_index(KivoGaClient_variable(client, i)), i);
  EXPECT_EQ(KivoGaClient_variable(client, 9), nullptr);
  EXPECT_EQ(KivoGaClient_variable(client, -1), nullptr);

  const KivoGaVariableTag* log = top(".pLog");
  ASSERT_NE(log, nullptr);
  EXPECT_EQ(KivoGaVariable_dataType(log), KivoGaType_ARRAY);
  EXPECT_EQ(KivoGaClient_memoryBase(client, log), KIVO_GA_MEMORY_GLOBAL_PERSISTENT);
  ASSERT_EQ(KivoGaVariable_dimensionCount(log), 1);
  EXPECT_EQ(KivoGaVariable_dimension(log, 0).lower, 1);
  EXPECT_EQ(KivoGaVariable_dimension(log, 0).upper, 4);
  EXPECT_EQ(KivoGaVariable_dimension(log, 1).lower, 0);
  EXPECT_EQ(KivoGaVariable_dimension(log, -1).upper, 0);
  ASSERT_EQ(KivoGaVariable_childCount(log), 1);
  EXPECT_EQ(KivoGaVariable_parent(KivoGaVariable_child(log, 0)), log);
  EXPECT_EQ(KivoGaVariable_child(log, 1), nullptr);
  EXPECT_EQ(KivoGaVariable_child(log, -1), nullptr);
  EXPECT_EQ(KivoGaVariable_parent(log), nullptr);

  const KivoGaVariableTag* t1 = top("Main.t1");
  ASSERT_NE(t1, nullptr);
  EXPECT_EQ(KivoGaClient_variableOffset(client, t1), 8u);
  EXPECT_EQ(KivoGaClient_memoryBase(client, t1), 0u);
  EXPECT_EQ(KivoGaVariable_size(t1), 16u);
  EXPECT_STREQ(KivoGaVariable_name(KivoGaVariable_child(t1, 2)), "ET");
}

TEST_F(CInterfaceTest, ConstantsFollowTheirAccessCodes) {
  struct Case {
    const char* name;
    int access;
    bool constant, globalConstant;
  };
  const Case cases[] = {
      {".gLimits", 9, true, true},
      {".gTimer", 11, false, false},
      {".gCount", 8, false, false},
      {"Main.start", 1, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const KivoGaVariableTag* v = top(c.name);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(KivoGaVariable_access(v), c.access);
    EXPECT_EQ(KivoGaVariable_isConstant(v), c.constant);
    EXPECT_EQ(KivoGaVariable_isGlobalConstant(v), c.globalConstant);
  }
}

TEST_F(CInterfaceTest, SetThenGetStaysLocal) {
  const std::size_t before = controller.requests();
  const std::uint32_t value = 0xCAFEF00D;
  EXPECT_EQ(KivoGaClient_set(client, KIVO_GA_MEMORY_GLOBAL, 0, &value, 4), 4);
  std::uint32_t back = 0;
  std::memcpy(&back, KivoGaClient_get(client, KIVO_GA_MEMORY_GLOBAL, 0), 4);
  EXPECT_EQ(back, value);
  EXPECT_EQ(controller.requests(), before);
}

TEST_F(CInterfaceTest, BlockListSynchronisesInOneExchange) {
  KivoGaMemInfoList_t* list = KivoGaMemInfoList_create();
  for (unsigned offset : {0u, 16u, 32u}) {
    KivoGaMemInfo_t* info = KivoGaMemInfo_create();
    KivoGaMemInfo_setMemoryBase(info, 0);
    KivoGaMemInfo_setOffset(info, offset);
    KivoGaMemInfo_setSize(info, 2);
    KivoGaMemInfoList_add(list, info);
  }
  const std::size_t before = controller.requests();
  EXPECT_EQ(KivoGaClient_synch(client, list, true), KivoGaError_None);
  EXPECT_EQ(controller.requests(), before + 1);
  EXPECT_EQ(*static_cast<const unsigned char*>(KivoGaClient_get(client, 0, 33)), 0x80 + 33);
  EXPECT_EQ(KivoGaClient_synch(client, nullptr, true), KivoGaError_Communication);
  KivoGaMemInfoList_destroy(list);
}

TEST_F(CInterfaceTest, ReadAndWriteReachTheController) {
  const unsigned char value[] = {0xAB, 0xCD};
  EXPECT_EQ(KivoGaClient_write(client, 0, 100, value, 2), 2);
  EXPECT_EQ(controller.simulator.memory(0)[101], 0xCD);
  const auto* at = static_cast<const unsigned char*>(KivoGaClient_read(client, KIVO_GA_MEMORY_GLOBAL, 39, 1));
  ASSERT_NE(at, nullptr);
  EXPECT_EQ(*at, 0x10 + 39);
  EXPECT_EQ(KivoGaClient_read(client, KIVO_GA_MEMORY_GLOBAL, 40, 1), nullptr);
}

TEST_F(CInterfaceTest, StartStopStatusAndReload) {
  EXPECT_EQ(KivoGaClient_stop(client), KivoGaError_None);
  EXPECT_EQ(KivoGaClient_deviceStatus(client), kivo::gafake::Simulator::kStopped);
  EXPECT_EQ(KivoGaClient_start(client), KivoGaError_None);
  EXPECT_EQ(KivoGaClient_reload(client), 0);
  EXPECT_EQ(KivoGaClient_variableCount(client), 9);
}

TEST(CInterfaceNoPeerTest, OpenWithoutAControllerGivesNull) {
  std::uint16_t port = 0;
  {
    SampleController controller;
    port = controller.port();
  }
  EXPECT_EQ(KivoGaClient_open("127.0.0.1", port), nullptr);
  EXPECT_EQ(KivoGaClient_open(nullptr, port), nullptr);
}

TEST(CInterfaceNoPeerTest, PortsOutsideTheTcpRangeAreRefused) {
  // Not cut down to 16 bits: 65536 + port would reach the controller.
  SampleController controller;
  EXPECT_EQ(KivoGaClient_open("127.0.0.1", 65536 + controller.port()), nullptr);
  EXPECT_EQ(KivoGaClient_open("127.0.0.1", -1), nullptr);
  EXPECT_EQ(controller.controller->connections(), 0);
}

TEST(CInterfaceNoPeerTest, NullHandlesAreHarmless) {
  KivoGaClient_close(nullptr);
  EXPECT_EQ(KivoGaClient_reload(nullptr), 1);
  EXPECT_FALSE(KivoGaClient_isConnected(nullptr));
  EXPECT_EQ(KivoGaClient_start(nullptr), KivoGaError_Communication);
  EXPECT_EQ(KivoGaClient_deviceStatus(nullptr), KivoGaClient_DeviceState{KivoGaDevice_StatusFailed});
  EXPECT_STREQ(KivoGaClient_deviceName(nullptr), "");
  EXPECT_EQ(KivoGaClient_variableCount(nullptr), 0);
  EXPECT_EQ(KivoGaClient_read(nullptr, 0, 0, 1), nullptr);
  EXPECT_STREQ(KivoGaVariable_name(nullptr), "");
  EXPECT_EQ(KivoGaVariable_child(nullptr, 0), nullptr);
  KivoGaMemInfoList_destroy(nullptr);
  KivoGaMemInfo_destroy(nullptr);
  EXPECT_EQ(KivoGaMemInfoList_find(nullptr, nullptr), -1);
}

TEST(MemInfoListTest, KeepsOwnershipStraight) {
  KivoGaMemInfoList_t* list = KivoGaMemInfoList_create();
  KivoGaMemInfo_t* a = KivoGaMemInfo_create();
  KivoGaMemInfo_t* b = KivoGaMemInfo_create();
  KivoGaMemInfo_t* outside = KivoGaMemInfo_create();
  EXPECT_EQ(KivoGaMemInfo_size(a), 0u);
  KivoGaMemInfoList_add(list, a);
  KivoGaMemInfoList_add(list, b);
  KivoGaMemInfoList_add(list, a);  // already there: not added twice
  KivoGaMemInfoList_add(list, nullptr);
  EXPECT_EQ(KivoGaMemInfoList_count(list), 2);
  EXPECT_EQ(KivoGaMemInfoList_find(list, b), 1);
  EXPECT_EQ(KivoGaMemInfoList_find(list, outside), -1);
  KivoGaMemInfoList_remove(list, outside);
  EXPECT_EQ(KivoGaMemInfoList_count(list), 2);
  EXPECT_EQ(KivoGaMemInfoList_at(list, 2), nullptr);
  EXPECT_EQ(KivoGaMemInfoList_at(list, -1), nullptr);
  KivoGaMemInfoList_removeAt(list, 5);
  EXPECT_EQ(KivoGaMemInfoList_count(list), 2);
  KivoGaMemInfoList_removeAt(list, 0);  // a is the caller's again
  EXPECT_EQ(KivoGaMemInfoList_at(list, 0), b);
  KivoGaMemInfo_destroy(a);
  KivoGaMemInfoList_add(list, outside);
  // Frees b and outside; the leak checker of the sanitizer run sees to it.
  KivoGaMemInfoList_destroy(list);
}

}  // namespace

namespace {

TEST_F(CInterfaceTest, FindLocatesPathsAndLeavesMissesUntouched) {
  KivoGaMemInfo_t range{7, 7, 7};
  KivoGaVariable_DataType type = 0;
  ASSERT_TRUE(KivoGaClient_find(client, ".PLOG[2]", &range, &type));
  EXPECT_EQ(range.memoryBase, KIVO_GA_MEMORY_GLOBAL_PERSISTENT);
  EXPECT_EQ(range.offset, 8u);
  EXPECT_EQ(range.size, 8u);
  EXPECT_EQ(type, KivoGaType_LREAL);
  ASSERT_TRUE(KivoGaClient_find(client, "Main.where", nullptr, &type));
  EXPECT_NE(type, KivoGaType_UDT);

  for (const char* miss : {"Main", "Main..x", ".pLog[9]", ".nothing", ""}) {
    SCOPED_TRACE(miss);
    KivoGaMemInfo_t untouched{7, 7, 7};
    EXPECT_FALSE(KivoGaClient_find(client, miss, &untouched, nullptr));
    EXPECT_EQ(untouched.memoryBase, 7u);
  }
  EXPECT_FALSE(KivoGaClient_find(nullptr, ".pLog", &range, &type));
  EXPECT_FALSE(KivoGaClient_find(client, nullptr, &range, &type));
}

}  // namespace
