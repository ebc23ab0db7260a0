// The plug-in's classes on their own: factory, property catalogue, the
// output conversion, and the texts the properties take.
#include "KivoObjectFactory.h"
#include "InputPS.h"
#include "TransFuncPS.h"
#include "KivoSignal.h"
#include "OutSignal.h"
#include "OutputPS.h"
#include "Text.h"
#include "TransFuncSignal.h"

#include <zun/core/PropertyInfo.h>

#include <kivo/ga/client/KivoGaClient.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

namespace {

using testing::ElementsAre;
using zun::kivo::KivoObjectFactory;
using zun::kivo::OutSignal;

// Keeps the order of registration, so a comparison checks the order as well as the names.
std::vector<std::string> propertyNames(const zun::core::Object& object) {
  std::vector<std::string> names;
  for (const auto& property : object.properties()) names.push_back(property->name());
  return names;
}

// The property has to exist and hold a string, as the result of the lookup is used directly.
std::string text(const zun::core::Object& object, const char* name) {
  return object.findProperty(name)->read().get<std::string>();
}

// Runs pairs of class names through the factory. A known station name decides alone; the signal
// name counts only when the station name is empty or unknown. Names have to match exactly, so
// other case or a trailing blank creates nothing.
TEST(KivoObjectFactoryTest, CreatesByStationClassFirstThenBySignalClass) {
  KivoObjectFactory& factory = KivoObjectFactory::instance();
  EXPECT_EQ(factory.name(), "zun-kivo");
  struct Row {
    const char32_t* station;
    const char32_t* signal;
    const char* type;  // typeid name of what is created, or null
  };
  const Row rows[] = {
      {U"Zu.Kivo.In", U"", typeid(zun::kivo::InputPS).name()},
      {U"Zu.Kivo.Out", U"Zu.Sig.Kivo", typeid(zun::kivo::OutputPS).name()},
      {U"Zu.Kivo.PS.TransFunc", U"Zu.Kivo.Sig.TransFunc", typeid(zun::kivo::TransFuncPS).name()},
      {U"", U"Zu.Sig.Kivo", typeid(zun::kivo::KivoSignal).name()},
      {U"Zu.Kivo.Nothing", U"Zu.Kivo.Sig.TransFunc", typeid(zun::kivo::TransFuncSignal).name()},
      {U"zu.kivo.in", U"", nullptr},
      {U"Zu.Kivo.In ", U"", nullptr},
      {U"", U"Zu.Sig.Kivo.Ecs", nullptr},
      {U"Zu.Sig.Kivo", U"", nullptr},
  };
  // The row with both Zu.Kivo.Out and Zu.Sig.Kivo expects the station, while the one with
  // Zu.Kivo.Nothing falls through to its signal name. Zu.Sig.Kivo in the station's place gives
  // null, because the two sets of names are separate.
  for (const Row& row : rows) {
    SCOPED_TRACE(Pt::narrow(row.station) + " / " + Pt::narrow(row.signal));
    // The test owns what create returns; the unique_ptr frees it at the end of each row, also when
    // an assertion leaves early.
    std::unique_ptr<zun::core::Object> made(factory.create(row.station, row.signal, 42));
    if (row.type == nullptr) {
      EXPECT_EQ(made, nullptr);
      continue;
    }
    ASSERT_NE(made, nullptr);
    const zun::core::Object& object = *made;
    // Through a reference to a polymorphic class typeid gives the type of the created object, not
    // Object.
    EXPECT_STREQ(typeid(object).name(), row.type);
    // The third argument of create becomes the signal's id; station rows fail the cast and skip
    // the check.
    if (auto* signal = dynamic_cast<zun::core::Signal*>(made.get())) {
      EXPECT_EQ(signal->signalID(), 42u);
    }
  }
}

// Pins down what a host sees of each class: property names in order, initial values, and what
// reads back after a write. A renamed or reordered property fails here.
TEST(KivoObjectFactoryTest, PropertiesAreRegisteredInOrderWithTheirInitialValues) {
  KivoObjectFactory& factory = KivoObjectFactory::instance();
  std::unique_ptr<zun::core::Object> in(factory.create(U"Zu.Kivo.In", U"", 0));
  std::unique_ptr<zun::core::Object> out(factory.create(U"Zu.Kivo.Out", U"", 0));
  std::unique_ptr<zun::core::Object> signal(factory.create(U"", U"Zu.Sig.Kivo", 1));
  std::unique_ptr<zun::core::Object> filtered(factory.create(U"", U"Zu.Kivo.Sig.TransFunc", 2));
  std::unique_ptr<zun::core::Object> trans(factory.create(U"Zu.Kivo.PS.TransFunc", U"", 0));
  EXPECT_THAT(propertyNames(*in), ElementsAre("server", "port"));
  EXPECT_THAT(propertyNames(*out), ElementsAre("server", "port", "signalTypeMap"));
  EXPECT_THAT(propertyNames(*signal), ElementsAre("variable"));
  EXPECT_THAT(propertyNames(*filtered), ElementsAre("inSignal", "numCoeffs", "denCoeffs"));
  EXPECT_TRUE(propertyNames(*trans).empty());
  EXPECT_EQ(dynamic_cast<zun::core::ProcessStation&>(*out).psType(), 2u) << "a sink";
  EXPECT_EQ(dynamic_cast<zun::core::ProcessStation&>(*in).psType(), 1u) << "a source";

  EXPECT_EQ(text(*in, "server"), "127.0.0.1");
  EXPECT_EQ(text(*in, "port"), "5050");
  EXPECT_EQ(text(*out, "server"), "");
  EXPECT_EQ(text(*out, "port"), "");
  EXPECT_EQ(text(*signal, "variable"), "");

  ASSERT_TRUE(in->setProperty("server", Pt::Any(std::string("plc.local"))));
  EXPECT_EQ(text(*in, "server"), "plc.local");
  ASSERT_TRUE(out->setProperty("signalTypeMap", Pt::Any(std::string("3/Main.x"))));
  EXPECT_EQ(text(*out, "signalTypeMap"), "") << "the map is written, never read back";
  ASSERT_TRUE(filtered->setProperty("inSignal", Pt::Any(std::uint32_t{9})));
  EXPECT_EQ(filtered->findProperty("inSignal")->read().get<std::uint32_t>(), 9u);
  ASSERT_TRUE(filtered->setProperty("numCoeffs", Pt::Any(std::string("1;2"))));
  EXPECT_EQ(text(*filtered, "numCoeffs"), "");
  EXPECT_EQ(text(*filtered, "denCoeffs"), "");

  // Values are not converted between types: a number for the port text and a text for the numeric
  // id both throw.
  EXPECT_THROW(in->setProperty("port", Pt::Any(std::uint32_t{5050})), std::bad_cast);
  EXPECT_THROW(filtered->setProperty("inSignal", Pt::Any(std::string("9"))), std::bad_cast);
}

// Seven texts give seven entries, listed by ascending id rather than in the order written. "7" has
// no slash and doubles as its path, "4/a/b" is split at the first slash only, " 5/.gInt" ends at
// the line feed, "3/" keeps an empty path, and the repeated 12 stays twice.
TEST(SignalTypeMapTest, EachTextAddsOneEntry) {
  zun::kivo::OutputPS station;
  for (const char* text : {"12/Main.Valve", "12/Main.Valve", "7", " 5/.gInt\nignored", "3/", "4/a/b", "0/Main.z"})
    station.setSignalTypeMap(text);
  std::vector<std::string> entries;
  for (const auto& [id, list] : station.signalMap())
    for (const OutSignal& entry : list) {
      EXPECT_EQ(entry.signalId(), id);
      entries.push_back(std::to_string(id) + "=" + entry.path());
    }
  EXPECT_THAT(entries, ElementsAre("0=Main.z", "3=", "4=a/b", "5=.gInt", "7=7", "12=Main.Valve", "12=Main.Valve"));
}

// The two numerator texts accumulate. The first gives 1, 0.5 and 0.2: empty pieces are dropped and
// the blank before 2e-1 is skipped. The second gives 0 for "x", which holds no number, and -3 for
// "-3abc", where reading stops at the a.
TEST(CoefficientTextTest, SemicolonSeparatedNumbersAreAppended) {
  zun::kivo::TransFuncSignal signal(1);
  signal.appendNumerator("1;;0.5; 2e-1;;");
  signal.appendNumerator("x;-3abc");
  EXPECT_THAT(signal.numerator(), ElementsAre(1.0, 0.5, 0.2, 0.0, -3.0));
  // Neither an empty text nor bare semicolons may add a 0.0, since an extra coefficient would
  // change the transfer function's order.
  signal.appendDenominator("");
  signal.appendDenominator(";;");
  EXPECT_TRUE(signal.denominator().empty());
}

// "abc" and the empty text give none because no character is consumed, the last text because it
// overflows a long. A negative number is accepted here; portNumber and setSignalTypeMap reject it
// themselves.
TEST(LeadingIntegerTest, ReadsTheNumberAtTheStart) {
  EXPECT_EQ(zun::kivo::leadingInteger("5050"), 5050);
  EXPECT_EQ(zun::kivo::leadingInteger("  42abc"), 42);
  EXPECT_EQ(zun::kivo::leadingInteger("-7"), -7);
  EXPECT_EQ(zun::kivo::leadingInteger("abc"), std::nullopt);
  EXPECT_EQ(zun::kivo::leadingInteger(""), std::nullopt);
  EXPECT_EQ(zun::kivo::leadingInteger("99999999999999999999999"), std::nullopt);
}

// ---- conversion of physical values into PLC bytes ----

constexpr std::uint32_t kGlobalSection = 2147483647u;

// Takes one value through a fresh entry. Section, offset and the size of 8 are merely stored; the
// number of bytes follows from the type alone.
std::vector<unsigned char> encode(std::uint32_t type, double min, double max, double value) {
  OutSignal entry("v", 1);
  entry.resolve(kGlobalSection, 0, type, 8, min, max);
  entry.encode(value);
  return entry.encoded();
}

// Copies the value's memory as it stands, so the expected bytes are little-endian only when the
// test runs on a little-endian machine.
template <class T>
std::vector<unsigned char> le(T value) {
  std::vector<unsigned char> bytes(sizeof value);
  std::memcpy(bytes.data(), &value, sizeof value);
  return bytes;
}

// Covers both ends of the raw range, truncation, saturation and the types that are not scaled.
// UINT over [0, 100] has scale 655.35, so 50 becomes 32767.5 and truncates to 32767.
TEST(OutSignalTest, ConvertsPhysicalValuesIntoTheVariablesRepresentation) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  struct Row {
    const char* name;
    std::uint32_t type;
    double min, max, value;
    std::vector<unsigned char> expected;
  };
  const Row rows[] = {
      {"UINT bottom", KivoGaType_UINT, 0, 100, 0.0, le<std::uint16_t>(0)},
      {"UINT top", KivoGaType_UINT, 0, 100, 100.0, le<std::uint16_t>(65535)},
      {"UINT middle truncates", KivoGaType_UINT, 0, 100, 50.0, le<std::uint16_t>(32767)},
      {"INT bottom", KivoGaType_INT, -100, 100, -100.0, le<std::int16_t>(-32768)},
      {"INT top", KivoGaType_INT, -100, 100, 100.0, le<std::int16_t>(32767)},
      {"USINT top despite rounding", KivoGaType_USINT, 0, 100, 100.0, le<std::uint8_t>(255)},
      {"SINT bottom", KivoGaType_SINT, 0, 1, 0.0, le<std::int8_t>(-128)},
      {"DINT top", KivoGaType_DINT, 0, 1, 1.0, le<std::int32_t>(2147483647)},
      {"UDINT top", KivoGaType_UDINT, 0, 10, 10.0, le<std::uint32_t>(4294967295u)},
      {"LINT bottom", KivoGaType_LINT, -1, 1, -1.0, le<std::int64_t>(INT64_MIN)},
      {"LINT top saturates", KivoGaType_LINT, -1, 1, 1.0, le<std::int64_t>(INT64_MAX)},
      {"ULINT top saturates", KivoGaType_ULINT, 0, 1, 1.0, le<std::uint64_t>(UINT64_MAX)},
      {"ULINT middle", KivoGaType_ULINT, 0, 1, 0.5, le<std::uint64_t>(0x8000000000000000u)},
      {"above the range saturates", KivoGaType_UINT, 0, 100, 250.0, le<std::uint16_t>(65535)},
      {"below the range saturates", KivoGaType_INT, -100, 100, -1e9, le<std::int16_t>(-32768)},
      {"NaN gives 0", KivoGaType_INT, -100, 100, nan, le<std::int16_t>(0)},
      {"empty range: raw value", KivoGaType_DINT, 5, 5, -12.9, le<std::int32_t>(-12)},
      {"empty range saturates", KivoGaType_USINT, 0, 0, 300.0, le<std::uint8_t>(255)},
      {"REAL ignores the range", KivoGaType_REAL, 0, 100, 1.5, le<float>(1.5f)},
      {"LREAL ignores the range", KivoGaType_LREAL, -1, 1, -2.25, le<double>(-2.25)},
      {"BOOL zero", KivoGaType_BOOL, 0, 100, 0.0, {0}},
      {"BOOL small negative", KivoGaType_BOOL, 0, 100, -0.001, {1}},
      {"BOOL NaN", KivoGaType_BOOL, 0, 1, nan, {1}},
  };
  // LINT over [-1, 1] has scale 2^63 and bias 0, so 1.0 reaches 2^63 and is cut to INT64_MAX. The
  // empty ranges leave scale 1 and bias 0, so -12.9 truncates to -12 and 300 stops at 255. BOOL
  // skips the scaling, and NaN counts as true because NaN != 0.0 holds.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(encode(row.type, row.min, row.max, row.value), row.expected);
  }
}

// Follows one entry through two resolves, to show that the second replaces the type and factors
// while the old bytes can outlive it.
TEST(OutSignalTest, ResolvingEncodesZeroAndOtherTypesEncodeNothing) {
  OutSignal entry("Main.x", 4);
  EXPECT_EQ(entry.dataType(), 3u) << "INT until resolved";
  entry.resolve(0, 16, KivoGaType_INT, 2, -100, 100);
  EXPECT_EQ(entry.memorySection(), 0u);
  EXPECT_EQ(entry.offset(), 16u);
  EXPECT_EQ(entry.size(), 2u);
  // scale * 0 + bias is -0.5 here, which truncates to 0.
  EXPECT_EQ(entry.encoded(), le<std::int16_t>(0)) << "0.0 of [-100, 100] is the middle, rounded toward zero";
  EXPECT_DOUBLE_EQ(entry.scale(), 65535.0 / 200.0);
  EXPECT_DOUBLE_EQ(entry.bias(), -0.5);

  // STRING has width 0, so resolve falls back to scale 1 and bias 0, and its closing encode
  // returns before touching the bytes, as does the encode of 7.0 below. The two INT bytes
  // therefore remain.
  entry.resolve(0, 16, KivoGaType_STRING, 16, 0, 1);
  EXPECT_EQ(entry.scale(), 1.0);
  EXPECT_EQ(entry.bias(), 0.0);
  entry.encode(7.0);
  EXPECT_EQ(entry.encoded(), le<std::int16_t>(0)) << "the previous contents stay";
  // An entry that was never encoded stays empty, which is the case OutputPS::writePass skips.
  OutSignal fresh("s", 1);
  fresh.resolve(0, 0, KivoGaType_WSTRING, 4, 0, 1);
  EXPECT_TRUE(fresh.encoded().empty());
}

}  // namespace
