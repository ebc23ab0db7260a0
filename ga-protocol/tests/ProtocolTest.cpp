#include <kivo/ga/Protocol.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace kivo::ga::protocol;
using Bytes = std::vector<unsigned char>;

Bytes le(std::uint32_t v) {
  return {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v >> 16),
          static_cast<unsigned char>(v >> 24)};
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(ProtocolTest, RequestFramesHaveTheirLayouts) {
  Frame frame;
  encodeReadMemory(frame, {2147483647u, 16, 4});
  EXPECT_EQ(frame, cat({{1}, le(12), le(2147483647u), le(16), le(4)}));

  const unsigned char data[] = {0xAA, 0xBB};
  encodeWriteMemory(frame, {1, 3, 2}, data);
  EXPECT_EQ(frame, cat({{3}, le(14), le(1), le(3), le(2), {0xAA, 0xBB}}));

  encodeRequest(frame, Request::RequestPrograms);
  EXPECT_EQ(frame, (Bytes{10, 0, 0, 0, 0}));
}

TEST(ProtocolTest, BlockFramesPackEntriesAndDataBackToBack) {
  Frame frame;
  encodeReadMemBlock(frame, {});
  EXPECT_EQ(frame, cat({{2}, le(4), le(0)}));

  const std::vector<Range> ranges = {{0, 0, 2}, {5, 8, 0}, {3221225470u, 1, 1}};
  const unsigned char a[] = {1, 2}, c[] = {9};
  const std::vector<const unsigned char*> data = {a, nullptr, c};
  encodeWriteMemBlock(frame, ranges, data);
  EXPECT_EQ(frame, cat({{4}, le(3 + 36 + 4), le(3), le(0), le(0), le(2), le(5), le(8), le(0), le(3221225470u), le(1),
                        le(1), {1, 2, 9}}));

  encodeReadMemBlock(frame, ranges);
  EXPECT_EQ(frame.size(), 9u + 36u);
  EXPECT_EQ(Bytes(frame.begin() + 1, frame.begin() + 5), le(40));
}

TEST(ProtocolTest, HeaderDecodesCodeAndLength) {
  const Bytes bytes = cat({{107}, le(0x01020304)});
  const Header header = decodeHeader(bytes.data());
  EXPECT_EQ(header.code, 107);
  EXPECT_EQ(header.length, 0x01020304u);
}

TEST(ProtocolTest, StringsStopAtTheirZeroOrTheEnd) {
  const Bytes bytes = cat({text("ab"), {0}, text("cd")});
  ByteSource source(bytes);
  EXPECT_EQ(source.readString(), "ab");
  EXPECT_EQ(source.readString(), "cd");
  EXPECT_EQ(source.readString(), "");
  std::uint32_t value = 7;
  EXPECT_FALSE(source.readU32(value));
  EXPECT_EQ(value, 7u);
}

TEST(ProtocolTest, DeviceInfoTakesTwoBoundedFields) {
  struct Case {
    const char* name;
    Bytes payload;
    std::string device;
    std::string version;
  };
  const std::string longName(300, 'n'), longVersion(80, 'v');
  const Case cases[] = {
      {"two fields", cat({text("ctl\t1.2"), {0}}), "ctl", "1.2"},
      {"more fields", cat({text("ctl\t1.2\textra"), {0}}), "ctl", "1.2"},
      {"no tab", cat({text("alone"), {0}}), "alone", ""},
      {"no zero byte", text("ctl\t9"), "ctl", "9"},
      {"empty", {}, "", ""},
      {"cut to size", cat({text(longName + "\t" + longVersion), {0}}), std::string(254, 'n'), std::string(49, 'v')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DeviceInfo info = decodeDeviceInfo(c.payload);
    EXPECT_EQ(info.name, c.device);
    EXPECT_EQ(info.version, c.version);
  }
}

TEST(ProtocolTest, ProgramListIsBoundedByItsPayload) {
  EXPECT_EQ(decodeProgramList(cat({le(2), text("Main"), {0}, text("Aux"), {0}})),
            (std::vector<std::string>{"Main", "Aux"}));
  EXPECT_EQ(decodeProgramList(cat({le(2), text("Main"), {0}, text("Aux")})), (std::vector<std::string>{"Main", "Aux"}));
  EXPECT_TRUE(decodeProgramList(le(0)).empty());
  EXPECT_THROW(decodeProgramList(Bytes{1, 0}), std::runtime_error);
  EXPECT_THROW(decodeProgramList(cat({le(0xFFFFFFFFu), text("x"), {0}})), std::runtime_error);
}

TEST(ProtocolTest, DeviceStatusNeedsFourBytes) {
  std::uint32_t state = 1;
  EXPECT_FALSE(decodeDeviceStatus(Bytes{5, 0}, state));
  EXPECT_EQ(state, 1u);
  EXPECT_TRUE(decodeDeviceStatus(cat({le(300), {9}}), state));
  EXPECT_EQ(state, 300u);
}

}  // namespace
