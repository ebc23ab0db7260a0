#include <kivo/host/ServiceType.h>

#include <kivo/host/Service.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using kivo::host::ServiceSettings;
using kivo::host::ServiceType;
using kivo::host::serviceTypes;

const ServiceType& typeNamed(const std::string& name) {
  const auto& types = serviceTypes();
  const auto it = std::find_if(types.begin(), types.end(), [&](const ServiceType& t) { return t.name == name; });
  if (it == types.end()) throw std::out_of_range(name);
  return *it;
}

void check(const std::string& type, const std::string& option, const std::string& value) {
  for (const auto& o : typeNamed(type).options)
    if (o.name == option) {
      if (o.check) o.check(value);
      return;
    }
  throw std::out_of_range(option);
}

TEST(ServiceTypeTest, ListsTheServicesInStartOrderWithDistinctOptions) {
  std::vector<std::string> names, options;
  for (const auto& type : serviceTypes()) {
    names.push_back(type.name);
    for (const auto& o : type.options) options.push_back(o.name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"watch", "stats", "debugger", "remote-access", "modbus", "modbus-device",
                                              "http"}));
  std::sort(options.begin(), options.end());
  EXPECT_EQ(std::adjacent_find(options.begin(), options.end()), options.end());
}

TEST(ServiceTypeTest, ChecksValuesAsTheCommandLineTakesThem) {
  const struct {
    const char* type;
    const char* option;
    const char* value;
    bool good;
  } rows[] = {
      {"debugger", "debug", "4711", true},          {"debugger", "debug", "[::1]:0", true},
      {"debugger", "debug", "::1:80", false},       {"debugger", "debug", "host:65536", false},
      {"remote-access", "serve", ":5000", true},    {"remote-access", "serve", "host", false},
      {"watch", "watch-interval", "250ms", true},   {"watch", "watch-interval", "0", false},
      {"watch", "watch-interval", "1000h", false},  {"watch", "watch-interval", "fast", false},
      {"modbus", "modbus", ":1502", true},          {"modbus", "modbus-max-clients", "0", false},
      {"modbus", "modbus-unit-id", "any", true},    {"modbus", "modbus-unit-id", "256", false},
      {"modbus", "modbus-idle-timeout", "0", false},
      {"stats", "stats-interval", "10s", true},     {"stats", "stats-interval", "0", false},
      {"http", "http", "0.0.0.0:8080", true},       {"http", "http", "host:65536", false},
      {"http", "http-token", "", false},            {"http", "http-token-file", "/nonexistent/token", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.option) + " " + row.value);
    if (row.good)
      EXPECT_NO_THROW(check(row.type, row.option, row.value));
    else
      EXPECT_THROW(check(row.type, row.option, row.value), std::invalid_argument);
  }
}

TEST(ServiceTypeTest, MakesAServiceOnlyWhenItsSettingsAskForIt) {
  ServiceSettings none;
  none.add("watch-interval", "500ms");
  for (const auto& type : serviceTypes()) EXPECT_EQ(type.create(none), nullptr) << type.name;

  ServiceSettings all = none;
  all.add("watch", "Main.cycle");
  all.add("watch", "Main.ramp");
  all.add("debug", "127.0.0.1:0");
  all.add("serve", "127.0.0.1:0");
  all.add("modbus", "127.0.0.1:0");
  all.add("modbus-device", "devices.json");
  all.add("stats-interval", "10s");
  all.add("http", "127.0.0.1:0");
  for (const auto& type : serviceTypes()) EXPECT_NE(type.create(all), nullptr) << type.name;
  EXPECT_EQ(all.values("watch"), (std::vector<std::string>{"Main.cycle", "Main.ramp"}));
  EXPECT_EQ(all.value("watch"), "Main.ramp");
  EXPECT_THROW(none.value("debug"), std::out_of_range);
}

TEST(ServiceTypeTest, TheWebPageNeedsATokenWhereOtherMachinesReachIt) {
  const ServiceType* http = nullptr;
  for (const auto& type : serviceTypes())
    if (type.name == "http") http = &type;
  ASSERT_NE(http, nullptr);
  ServiceSettings open;
  open.add("http", "0.0.0.0:8080");
  EXPECT_THROW(http->create(open), std::invalid_argument);
  ServiceSettings guarded = open;
  guarded.add("http-token", "t0ken");
  EXPECT_NE(http->create(guarded), nullptr);
  ServiceSettings both = guarded;
  both.add("http-token-file", "token");
  EXPECT_THROW(http->create(both), std::invalid_argument);
  ServiceSettings tokenAlone;
  tokenAlone.add("http-token", "t0ken");
  EXPECT_THROW(http->create(tokenAlone), std::invalid_argument);
}

}  // namespace
