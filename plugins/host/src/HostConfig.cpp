// Host::configure: a station graph from a JSON file.
#include <zun/core/Host.h>

#include <zun/core/ProcessStation.h>
#include <zun/core/Signal.h>

#include "Generators.h"
#include "JsonDocument.h"

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace zun::core {

namespace {

using json::Kind;
using json::Value;

/// A JSON value with its place in the document, for error texts.
class Node {
public:
  Node(const Value& value, std::string where) : value_(value), where_(std::move(where)) {}

  [[noreturn]] void fail(const std::string& what) const { throw std::runtime_error(where_ + ": " + what); }

  const Value& value() const { return value_; }
  const std::string& where() const { return where_; }

  void expect(Kind kind) const {
    if (json::kindOf(value_) != kind)
      fail(std::string("expected ") + json::describe(kind) + ", found " + json::describe(json::kindOf(value_)));
  }

  void allowKeys(std::initializer_list<const char*> keys) const {
    expect(Kind::object);
    for (const auto& member : value_.items()) {
      bool known = false;
      for (const char* key : keys) known = known || member.key() == key;
      if (!known) fail("unknown key \"" + member.key() + "\"");
    }
  }

  bool has(const char* key) const { return value_.is_object() && value_.contains(key); }

  Node member(const char* key) const {
    if (!has(key)) fail(std::string("missing \"") + key + "\"");
    return Node(value_.at(key), where_ + "." + key);
  }

  std::vector<Node> items() const {
    expect(Kind::array);
    std::vector<Node> list;
    for (std::size_t i = 0; i < value_.size(); ++i)
      list.emplace_back(value_[i], where_ + "[" + std::to_string(i) + "]");
    return list;
  }

  std::string text() const {
    expect(Kind::string);
    return value_.get<std::string>();
  }

  double number() const {
    expect(Kind::number);
    return value_.get<double>();
  }

  unsigned unsignedNumber() const {
    const double n = number();
    if (n < 0 || n > std::numeric_limits<std::uint32_t>::max() || n != std::floor(n))
      fail("expected a whole number from 0 to 4294967295");
    return static_cast<unsigned>(n);
  }

  bool boolean() const {
    expect(Kind::boolean);
    return value_.get<bool>();
  }

  double numberOr(const char* key, double fallback) const { return has(key) ? member(key).number() : fallback; }

private:
  const Value& value_;
  std::string where_;
};

Pt::Any propertyValue(const Node& node) {
  if (node.value().is_string()) return Pt::Any(node.text());
  if (node.value().is_number()) return Pt::Any(static_cast<std::uint32_t>(node.unsignedNumber()));
  node.fail("a property value is a string or a whole number");
}

std::string absolute(const std::filesystem::path& base, const std::string& path) {
  const std::filesystem::path p(path);
  return (p.is_absolute() ? p : base / p).string();
}

unsigned dataType(const Node& node) {
  if (node.value().is_number()) {
    const unsigned code = node.unsignedNumber();
    if (Signal::valueSizeOf(code) == 0) node.fail("unknown data type code " + std::to_string(code));
    return code;
  }
  const unsigned code = Signal::dataTypeFromString(node.text());
  if (code == 0) node.fail("unknown data type \"" + node.text() + "\"");
  return code;
}

Generator generator(const Node& node, const std::filesystem::path& base) {
  const std::string type = node.member("type").text();
  if (type == "constant") {
    node.allowKeys({"type", "value"});
    return constantGenerator(node.numberOr("value", 0.0));
  }
  if (type == "step") {
    node.allowKeys({"type", "before", "after", "at"});
    return stepGenerator(node.numberOr("before", 0.0), node.numberOr("after", 1.0), node.numberOr("at", 0.0));
  }
  if (type == "ramp") {
    node.allowKeys({"type", "start", "slope"});
    return rampGenerator(node.numberOr("start", 0.0), node.numberOr("slope", 1.0));
  }
  if (type == "sine") {
    node.allowKeys({"type", "amplitude", "frequency", "offset", "phase"});
    return sineGenerator(node.numberOr("amplitude", 1.0), node.numberOr("frequency", 1.0),
                         node.numberOr("offset", 0.0), node.numberOr("phase", 0.0));
  }
  if (type == "csv") {
    node.allowKeys({"type", "file", "column"});
    const unsigned column = node.has("column") ? node.member("column").unsignedNumber() : 0;
    try {
      return csvGenerator(absolute(base, node.member("file").text()), column);
    } catch (const std::runtime_error& e) {
      node.fail(e.what());
    }
  }
  node.member("type").fail("unknown generator \"" + type + "\" (constant, step, ramp, sine or csv)");
}

// A list writes the property once per element, in order: properties such as
// a map entry add what each write gives.
void setProperties(Host& host, const Node& node, auto& object) {
  for (const auto& member : node.value().items()) {
    const std::string& name = member.key();
    const Node item(member.value(), node.where() + "." + name);
    std::vector<Node> writes;
    if (item.value().is_array())
      writes = item.items();
    else
      writes.push_back(item);
    for (const Node& write : writes) {
      try {
        host.setProperty(object, name, propertyValue(write));
      } catch (const std::runtime_error& e) {
        write.fail(e.what());
      }
    }
  }
}

}  // namespace

void Host::configure(const std::string& configFile) {
  std::ifstream in(configFile, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + configFile);
  std::ostringstream text;
  text << in.rdbuf();
  Value document;
  try {
    document = json::parse(text.str());
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(configFile + ": " + e.what());
  }
  const Node root(document, configFile);
  root.allowKeys({"plugins", "properties", "eventRate", "realTime", "stations", "signals"});
  const std::filesystem::path base = std::filesystem::path(configFile).parent_path();

  if (root.has("eventRate")) {
    const Node rate = root.member("eventRate");
    if (!(rate.number() > 0.0)) rate.fail("the event rate must be positive");
    setEventRate(rate.number());
  }
  if (root.has("realTime")) setRealTime(root.member("realTime").boolean());
  if (root.has("properties")) {
    const Node properties = root.member("properties");
    properties.expect(Kind::object);
    for (const auto& member : properties.value().items())
      setHostProperty(member.key(), Node(member.value(), properties.where() + "." + member.key()).text());
  }
  if (root.has("plugins"))
    for (const Node& plugin : root.member("plugins").items()) {
      try {
        loadPlugin(absolute(base, plugin.text()));
      } catch (const std::runtime_error& e) {
        plugin.fail(e.what());
      }
    }

  struct Pending {
    Node properties;
    ProcessStation* station;
    Signal* signal;
  };
  std::vector<Pending> properties;
  std::vector<std::pair<Node, ProcessStation*>> inputs;
  if (root.has("stations"))
    for (const Node& node : root.member("stations").items()) {
      node.allowKeys({"class", "name", "properties", "inputs"});
      ProcessStation* station = nullptr;
      try {
        station = &addStation(node.member("class").text(), node.member("name").text());
      } catch (const std::runtime_error& e) {
        node.fail(e.what());
      }
      if (node.has("properties")) {
        node.member("properties").expect(Kind::object);
        properties.push_back({node.member("properties"), station, nullptr});
      }
      if (node.has("inputs")) inputs.emplace_back(node.member("inputs"), station);
    }

  if (root.has("signals"))
    for (const Node& node : root.member("signals").items()) {
      node.allowKeys({"id", "name", "type", "rate", "min", "max", "class", "station", "properties", "generator"});
      const unsigned id = node.member("id").unsignedNumber();
      SignalSettings settings;
      settings.name = node.has("name") ? node.member("name").text() : "signal" + std::to_string(id);
      if (node.has("type")) settings.dataType = dataType(node.member("type"));
      settings.sampleRate = node.numberOr("rate", 1.0);
      settings.physMin = node.numberOr("min", 0.0);
      settings.physMax = node.numberOr("max", 0.0);
      Signal* signal = nullptr;
      try {
        if (node.has("generator")) {
          if (node.has("class") || node.has("station") || node.has("properties"))
            node.fail("a signal with a generator belongs to the host: no class, station or properties");
          signal = &addInputSignal(id, settings, generator(node.member("generator"), base));
        } else {
          const std::string stationName = node.member("station").text();
          ProcessStation* owner = station(stationName);
          if (!owner) node.member("station").fail("no station is named '" + stationName + "'");
          signal = &addSignal(node.member("class").text(), *owner, id, settings);
        }
      } catch (const std::runtime_error& e) {
        if (std::string(e.what()).rfind(node.where(), 0) == 0) throw;
        node.fail(e.what());
      }
      if (node.has("properties")) {
        node.member("properties").expect(Kind::object);
        properties.push_back({node.member("properties"), nullptr, signal});
      }
    }

  for (const Pending& pending : properties) {
    if (pending.station) setProperties(*this, pending.properties, *pending.station);
    if (pending.signal) setProperties(*this, pending.properties, *pending.signal);
  }
  for (const auto& [node, station] : inputs)
    for (const Node& id : node.items()) {
      try {
        connect(*station, id.unsignedNumber());
      } catch (const std::runtime_error& e) {
        id.fail(e.what());
      }
    }
}

}  // namespace zun::core
