#include <kivo/imagegen/ImageWriter.h>

#include <ostream>
#include <stdexcept>
#include <utility>

namespace kivo::imagegen {

namespace {

using vm::DataType;

// Appends little-endian fields to a byte string, the mirror of the
// loader's reader.
class Encoder {
public:
  std::string& bytes() { return out_; }

  void u8(std::uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) u8(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) u8(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void i32(std::int32_t v) { u32(static_cast<std::uint32_t>(v)); }
  void cstr(const std::string& text) {
    if (text.find('\0') != std::string::npos) {
      throw std::invalid_argument("image text contains a NUL byte: '" + text.substr(0, text.find('\0')) + "'");
    }
    out_ += text;
    u8(0);
  }
  void zeros(std::size_t n) { out_.append(n, '\0'); }
  void block(const Bytes& data) { out_.append(data.begin(), data.end()); }
  // A u32 length followed by the data.
  void sized(const Bytes& data) {
    u32(length(data.size(), "block"));
    block(data);
  }

  static std::uint32_t length(std::size_t n, const char* what) {
    if (n > 0xFFFFFFFFu) throw std::invalid_argument(std::string(what) + " longer than 4 GiB");
    return static_cast<std::uint32_t>(n);
  }

private:
  std::string out_;
};

void declaration(Encoder& e, const DeclSpec& d) {
  e.cstr(d.name);
  e.zeros(16);
  e.u8(static_cast<std::uint8_t>(d.access));
  e.cstr(d.typeName);
  e.u32(d.size);
  e.u32(d.offset);
  e.u8(static_cast<std::uint8_t>(d.type));
  e.zeros(8);
  e.cstr("");
  e.cstr(d.attribute);
  switch (d.type) {
    case DataType::STRUCT:
      e.u32(Encoder::length(d.members.size(), "member list"));
      for (const DeclSpec& m : d.members) declaration(e, m);
      break;
    case DataType::ARRAY:
      if (d.members.size() != 1) {
        throw std::invalid_argument("ARRAY '" + d.name + "' needs exactly one element declaration");
      }
      declaration(e, d.members.front());
      e.u32(Encoder::length(d.dimensions.size(), "dimension list"));
      for (const auto& [lower, upper] : d.dimensions) {
        e.i32(lower);
        e.i32(upper);
      }
      break;
    case DataType::ENUM:
      e.u32(Encoder::length(d.enumerators.size(), "enumerator list"));
      for (const Enumerator& en : d.enumerators) {
        e.cstr(en.name);
        e.u32(en.value);
      }
      break;
    default:
      break;
  }
  e.sized(d.extension);
}

// count, byte length, records; globals carry an (ignored) text first.
void declarationSection(Encoder& e, const std::vector<DeclSpec>& decls, bool globalRecords) {
  Encoder records;
  for (const DeclSpec& d : decls) {
    if (globalRecords) records.cstr("");
    declaration(records, d);
  }
  e.u32(Encoder::length(decls.size(), "declaration list"));
  e.u32(Encoder::length(records.bytes().size(), "declaration section"));
  e.bytes() += records.bytes();
}

void pou(Encoder& e, const PouSpec& p) {
  e.cstr(p.name);
  e.u8(p.kind);
  e.u32(0);
  e.u32(0);
  e.cstr("");
  e.sized(p.skippedBlock);
  e.u32(p.frameSize);
  e.u32(0);
  Encoder parameters;
  for (const DeclSpec& d : p.parameters) declaration(parameters, d);
  e.u32(Encoder::length(p.parameters.size(), "parameter list"));
  e.u32(Encoder::length(parameters.bytes().size(), "parameter list"));
  e.bytes() += parameters.bytes();
  if (p.kind == 2) e.sized(p.staticImage);
  e.sized(p.staticSection);
  // The reader skips 24 bytes per entry with the product taken modulo 2^32.
  e.u32(p.entryCount);
  e.zeros(static_cast<std::uint32_t>(p.entryCount * 24u));
}

}  // namespace

std::string writeImage(const UnitSpec& unit) {
  Encoder e;
  e.u64(unit.version);
  e.cstr(unit.name);
  e.zeros(8);
  e.u32(unit.revision);
  e.u32(unit.align);
  e.u8(0);
  e.cstr(unit.nativeLib);
  e.u8(unit.debug ? 1 : 0);
  e.u8(unit.memProtection ? 1 : 0);
  e.u8(0);
  e.cstr("");
  declarationSection(e, unit.types, false);
  declarationSection(e, unit.globals, true);
  e.sized(unit.globalMem);
  declarationSection(e, unit.persistentGlobals, true);
  e.sized(unit.globalMemPersist);
  e.u32(Encoder::length(unit.pous.size(), "POU list"));
  for (const PouSpec& p : unit.pous) pou(e, p);
  e.u32(Encoder::length(unit.actions.size(), "action list"));
  for (const ActionSpec& a : unit.actions) {
    e.cstr(a.name);
    e.u8(0);
    e.u32(0);
    e.u32(0);
    e.cstr("");
    e.sized(a.skippedBlock);
  }
  return std::move(e.bytes());
}

void writeImage(const UnitSpec& unit, std::ostream& out) {
  const std::string bytes = writeImage(unit);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

DeclSpec scalar(std::string name, vm::DataType type, std::uint32_t size, std::uint32_t offset,
                vm::Access access) {
  DeclSpec d;
  d.name = std::move(name);
  d.type = type;
  d.access = access;
  d.size = size;
  d.offset = offset;
  return d;
}

DeclSpec structure(std::string name, std::uint32_t size, std::uint32_t offset,
                   std::vector<DeclSpec> members, vm::Access access) {
  DeclSpec d = scalar(std::move(name), DataType::STRUCT, size, offset, access);
  d.members = std::move(members);
  return d;
}

DeclSpec array(std::string name, DeclSpec element, std::vector<vm::Dimension> dimensions,
               std::uint32_t size, std::uint32_t offset, vm::Access access) {
  DeclSpec d = scalar(std::move(name), DataType::ARRAY, size, offset, access);
  d.members.push_back(std::move(element));
  d.dimensions = std::move(dimensions);
  return d;
}

DeclSpec udt(std::string name, std::string typeName, std::uint32_t size, std::uint32_t offset,
             vm::Access access) {
  DeclSpec d = scalar(std::move(name), DataType::UDT, size, offset, access);
  d.typeName = std::move(typeName);
  return d;
}

DeclSpec fbInstance(std::string name, std::string typeName, std::uint32_t size,
                    std::uint32_t offset, vm::Access access) {
  DeclSpec d = scalar(std::move(name), DataType::FB, size, offset, access);
  d.typeName = std::move(typeName);
  return d;
}

DeclSpec enumeration(std::string name, std::vector<std::string> names, std::uint32_t size,
                     std::uint32_t offset, vm::Access access) {
  DeclSpec d = scalar(std::move(name), DataType::ENUM, size, offset, access);
  std::uint32_t value = 0;
  for (std::string& n : names) d.enumerators.push_back({std::move(n), value++});
  return d;
}

}  // namespace kivo::imagegen
