#include <kivo/imagegen/UnitDescription.h>

#include "JsonDocument.h"

#include <array>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <utility>

namespace kivo::imagegen {

namespace {

using vm::Access;
using vm::DataType;

constexpr std::array<const char*, 27> kTypeNames = {
    "BOOL",  "SINT",   "INT",    "DINT",    "LINT",   "USINT",  "UINT",   "UDINT",  "ULINT",
    "REAL",  "LREAL",  "STRING", "BYTE",    "WORD",   "DWORD",  "LWORD",  "WSTRING", "STRUCT",
    "ARRAY", "UDT",    "FB",     "TYPEID",  "ENUM",   "TIME",   "DATE",   "TIME_OF_DAY",
    "DATE_AND_TIME"};

constexpr std::array<const char*, 12> kAccessNames = {
    "Input", "Output", "Internal", "InOut", "Constant", "Temp", "TempConstant", "Global",
    "GlobalConstant", "GlobalPersistent", "External", "Local"};

constexpr std::uint64_t kMaxBlock = std::uint64_t{1} << 30;

// Fails on any key of an object that the format does not know, so that a
// misspelt key is not silently ignored.
void checkKeys(const JsonValue& object, std::initializer_list<std::string_view> known) {
  const auto& keys = object.keys();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    bool found = false;
    for (std::string_view k : known) found = found || keys[i] == k;
    if (!found) object.values()[i].fail("unknown key \"" + keys[i] + "\"");
  }
}

JsonValue required(const JsonValue& object, std::string_view key) {
  const std::optional<JsonValue> value = object.find(key);
  if (!value) object.fail("missing key \"" + std::string(key) + "\"");
  return *value;
}

std::string text(const JsonValue& object, std::string_view key, std::string fallback = {}) {
  const std::optional<JsonValue> value = object.find(key);
  return value ? value->string() : std::move(fallback);
}

std::uint32_t u32(const JsonValue& object, std::string_view key, std::uint32_t fallback) {
  const std::optional<JsonValue> value = object.find(key);
  return value ? static_cast<std::uint32_t>(value->asUnsigned(0xFFFFFFFFu)) : fallback;
}

bool flag(const JsonValue& object, std::string_view key, bool fallback) {
  const std::optional<JsonValue> value = object.find(key);
  return value ? value->boolean() : fallback;
}

// A name from the table (value = position + 1) or a number up to 255.
template <typename Enum, std::size_t N>
Enum enumValue(const JsonValue& value, const std::array<const char*, N>& names, const char* what) {
  if (value.kind() == JsonValue::Kind::Number) {
    return static_cast<Enum>(value.asUnsigned(255));
  }
  const std::string& name = value.string();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (name == names[i]) return static_cast<Enum>(i + 1);
  }
  value.fail(std::string("unknown ") + what + " \"" + name + "\"");
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Bytes bytes(const JsonValue& value) {
  Bytes out;
  switch (value.kind()) {
    case JsonValue::Kind::String: {
      int high = -1;
      for (char c : value.string()) {
        if (c == ' ' || c == '\n' || c == '\t') continue;
        const int digit = hexDigit(c);
        if (digit < 0) value.fail("expected hex digits, found '" + std::string(1, c) + "'");
        if (high < 0) {
          high = digit;
        } else {
          out.push_back(static_cast<unsigned char>(high << 4 | digit));
          high = -1;
        }
      }
      if (high >= 0) value.fail("odd number of hex digits");
      return out;
    }
    case JsonValue::Kind::Array:
      for (const JsonValue& item : value.items()) {
        out.push_back(static_cast<unsigned char>(item.asUnsigned(255)));
      }
      return out;
    case JsonValue::Kind::Object: {
      checkKeys(value, {"size", "fill"});
      const std::uint64_t size = required(value, "size").asUnsigned(kMaxBlock);
      const std::optional<JsonValue> fill = value.find("fill");
      out.assign(static_cast<std::size_t>(size),
                 static_cast<unsigned char>(fill ? fill->asUnsigned(255) : 0));
      return out;
    }
    default:
      value.fail(std::string("expected bytes (hex string, array or {\"size\": n}), found ") +
                 value.kindName());
  }
}

Bytes optionalBytes(const JsonValue& object, std::string_view key) {
  const std::optional<JsonValue> value = object.find(key);
  return value ? bytes(*value) : Bytes{};
}

// base is added to the offset of a top-level global: its linear address.
DeclSpec declaration(const JsonValue& value, const std::uint32_t* base) {
  checkKeys(value, {"name", "type", "access", "typeName", "size", "offset", "address", "attribute",
                    "members", "element", "dimensions", "enumerators", "extension"});
  DeclSpec d;
  d.name = required(value, "name").string();
  d.type = enumValue<DataType>(required(value, "type"), kTypeNames, "data type");
  if (const std::optional<JsonValue> access = value.find("access")) {
    d.access = enumValue<Access>(*access, kAccessNames, "access");
  }
  d.typeName = text(value, "typeName");
  d.size = u32(value, "size", 0);
  d.offset = u32(value, "offset", 0);
  if (const std::optional<JsonValue> address = value.find("address")) {
    if (!base) address->fail("\"address\" is only for top-level globals");
    if (value.find("offset")) address->fail("give either \"offset\" or \"address\"");
    d.offset = static_cast<std::uint32_t>(address->asUnsigned(0xFFFFFFFFu));
  } else if (base) {
    d.offset = static_cast<std::uint32_t>(*base + d.offset);
  }
  d.attribute = text(value, "attribute");
  if (const std::optional<JsonValue> members = value.find("members")) {
    if (d.type != DataType::STRUCT) members->fail("\"members\" is only for STRUCT");
    for (const JsonValue& m : members->items()) d.members.push_back(declaration(m, nullptr));
  }
  if (d.type == DataType::ARRAY) {
    d.members.push_back(declaration(required(value, "element"), nullptr));
  } else if (const std::optional<JsonValue> element = value.find("element")) {
    element->fail("\"element\" is only for ARRAY");
  }
  if (const std::optional<JsonValue> dimensions = value.find("dimensions")) {
    if (d.type != DataType::ARRAY) dimensions->fail("\"dimensions\" is only for ARRAY");
    constexpr std::int64_t lo = std::numeric_limits<std::int32_t>::min();
    constexpr std::int64_t hi = std::numeric_limits<std::int32_t>::max();
    for (const JsonValue& pair : dimensions->items()) {
      const auto& bounds = pair.items();
      if (bounds.size() != 2) pair.fail("a dimension is [lower, upper]");
      d.dimensions.emplace_back(static_cast<std::int32_t>(bounds[0].asSigned(lo, hi)),
                                static_cast<std::int32_t>(bounds[1].asSigned(lo, hi)));
    }
  }
  if (const std::optional<JsonValue> enumerators = value.find("enumerators")) {
    if (d.type != DataType::ENUM) enumerators->fail("\"enumerators\" is only for ENUM");
    std::uint32_t next = 0;
    for (const JsonValue& e : enumerators->items()) {
      if (e.kind() == JsonValue::Kind::String) {
        d.enumerators.push_back({e.string(), next++});
        continue;
      }
      checkKeys(e, {"name", "value"});
      Enumerator en{required(e, "name").string(), u32(e, "value", next)};
      next = en.value + 1;
      d.enumerators.push_back(std::move(en));
    }
  }
  d.extension = optionalBytes(value, "extension");
  return d;
}

std::vector<DeclSpec> declarations(const JsonValue& object, std::string_view key,
                                   const std::uint32_t* base) {
  std::vector<DeclSpec> out;
  if (const std::optional<JsonValue> list = object.find(key)) {
    for (const JsonValue& item : list->items()) out.push_back(declaration(item, base));
  }
  return out;
}

PouSpec pou(const JsonValue& value) {
  checkKeys(value, {"name", "kind", "frameSize", "parameters", "staticImage", "staticSection",
                    "entryCount", "skippedBlock"});
  PouSpec p;
  p.name = required(value, "name").string();
  if (const std::optional<JsonValue> kind = value.find("kind")) {
    if (kind->kind() == JsonValue::Kind::Number) {
      p.kind = static_cast<std::uint8_t>(kind->asUnsigned(255));
    } else if (kind->string() == "program") {
      p.kind = 2;
    } else if (kind->string() == "function") {
      p.kind = 1;
    } else {
      kind->fail("kind is \"program\", \"function\" or a number");
    }
  }
  p.frameSize = u32(value, "frameSize", 0);
  p.parameters = declarations(value, "parameters", nullptr);
  p.staticImage = optionalBytes(value, "staticImage");
  if (p.kind != 2 && !p.staticImage.empty()) {
    value.find("staticImage")->fail("only a program (kind 2) has a static image");
  }
  p.staticSection = optionalBytes(value, "staticSection");
  p.entryCount = u32(value, "entryCount", 0);
  p.skippedBlock = optionalBytes(value, "skippedBlock");
  return p;
}

ActionSpec action(const JsonValue& value) {
  if (value.kind() == JsonValue::Kind::String) return {value.string(), {}};
  checkKeys(value, {"name", "skippedBlock"});
  return {required(value, "name").string(), optionalBytes(value, "skippedBlock")};
}

}  // namespace

UnitSpec parseUnitDescription(std::string_view json) {
  const JsonDocument document(json);
  const JsonValue root = document.root();
  checkKeys(root, {"name", "version", "revision", "align", "nativeLib", "debug", "memProtection",
                   "types", "globals", "globalMem", "persistentGlobals", "globalMemPersist",
                   "pous", "actions"});
  UnitSpec u;
  u.name = required(root, "name").string();
  if (const std::optional<JsonValue> version = root.find("version")) {
    u.version = version->asUnsigned(std::numeric_limits<std::uint64_t>::max());
  }
  u.revision = u32(root, "revision", u.revision);
  u.align = u32(root, "align", u.align);
  u.nativeLib = text(root, "nativeLib");
  u.debug = flag(root, "debug", u.debug);
  u.memProtection = flag(root, "memProtection", u.memProtection);
  u.types = declarations(root, "types", nullptr);
  u.globals = declarations(root, "globals", &kGlobalBase);
  u.globalMem = optionalBytes(root, "globalMem");
  u.persistentGlobals = declarations(root, "persistentGlobals", &kGlobalPersistBase);
  u.globalMemPersist = optionalBytes(root, "globalMemPersist");
  if (const std::optional<JsonValue> pous = root.find("pous")) {
    for (const JsonValue& item : pous->items()) u.pous.push_back(pou(item));
  }
  if (const std::optional<JsonValue> actions = root.find("actions")) {
    for (const JsonValue& item : actions->items()) u.actions.push_back(action(item));
  }
  return u;
}

const char* unitDescriptionHelp() {
  return R"(A unit description is one JSON object:

  {
    "name": "Demo",                 unit name (required)
    "version": 4, "revision": 8,    header versions (defaults 4 and 8)
    "align": 8,                     alignment in bytes (default 1)
    "nativeLib": "libdemo.so",      file name of the native image
    "debug": true, "memProtection": true,
    "types": [ DECL... ],           named types
    "globals": [ DECL... ],         global declarations
    "globalMem": BYTES,             initial global memory
    "persistentGlobals": [ DECL... ],
    "globalMemPersist": BYTES,      initial persistent global memory
    "pous": [ POU... ],
    "actions": [ "Name" or {"name": "Name", "skippedBlock": BYTES}... ]
  }

DECL, one declaration (members, elements and parameters alike):
  "name" (required), "type" (required: BOOL ... DATE_AND_TIME or a number),
  "access" (Input, Output, Internal, InOut, Constant, Temp, TempConstant,
  Global, GlobalConstant, GlobalPersistent, External, Local or a number;
  default Local), "typeName" (UDT: a type, FB: a POU), "size", "offset",
  "attribute", "extension": BYTES,
  STRUCT: "members": [DECL...]; ARRAY: "element": DECL and
  "dimensions": [[lower, upper]...]; ENUM: "enumerators": ["A", ...] or
  [{"name": "A", "value": 1}...].
  In "globals" and "persistentGlobals" the top-level "offset" is the byte
  offset in its memory (the tool writes the linear address, base + offset);
  "address" gives the linear address itself instead.

POU: "name" (required), "kind" ("program" = 2 (default), "function" = 1,
  or a number), "frameSize", "parameters": [DECL...], "staticImage": BYTES
  (programs only), "staticSection": BYTES, "entryCount", "skippedBlock": BYTES.

BYTES: a hex string ("00 ff 10"), an array of numbers ([0, 255]) or
  {"size": n, "fill": b} (n bytes of b, default 0).
)";
}

}  // namespace kivo::imagegen
