#pragma once

#include <kivo/imagegen/Api.h>
#include <kivo/vm/Access.h>
#include <kivo/vm/DataType.h>

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace kivo::imagegen {

/// Linear addresses of byte n of the global and persistent global memory,
/// as global declarations carry them in an image.
inline constexpr std::uint32_t kGlobalBase = 2147483647u;
inline constexpr std::uint32_t kGlobalPersistBase = 3221225470u;
constexpr std::uint32_t globalAddress(std::uint32_t n) { return kGlobalBase + n; }
constexpr std::uint32_t persistentAddress(std::uint32_t n) { return kGlobalPersistBase + n; }

using Bytes = std::vector<unsigned char>;

struct Enumerator {
  std::string name;
  std::uint32_t value = 0;  ///< written to the image; the loader drops it
};

/// One parameter record: a type, global, member or POU parameter. Offsets
/// are written as given (for globals: linear addresses).
struct DeclSpec {
  std::string name;
  vm::DataType type = vm::DataType::DINT;
  vm::Access access = vm::Access::Local;
  std::string typeName;  ///< UDT: a type declaration; FB: a POU
  std::uint32_t size = 0;
  std::uint32_t offset = 0;
  std::string attribute;
  std::vector<DeclSpec> members;  ///< STRUCT: the members; ARRAY: exactly one, the element
  std::vector<vm::Dimension> dimensions;  ///< ARRAY only
  std::vector<Enumerator> enumerators;    ///< ENUM only
  Bytes extension;                        ///< the record's extension block
};

/// One POU record; a static image is written only for kind 2.
struct PouSpec {
  std::string name;
  std::uint8_t kind = 2;
  std::uint32_t frameSize = 0;
  std::vector<DeclSpec> parameters;
  Bytes staticImage;
  Bytes staticSection;
  /// Entries of 24 zero bytes each; the bytes written are 24 × entryCount
  /// modulo 2^32, as the loader skips them.
  std::uint32_t entryCount = 0;
  Bytes skippedBlock;
};

struct ActionSpec {
  std::string name;
  Bytes skippedBlock;
};

/// Everything a unit image holds, in image order.
struct UnitSpec {
  std::uint64_t version = 4;
  std::string name;
  std::uint32_t revision = 8;
  std::uint32_t align = 1;
  std::string nativeLib;
  bool debug = true;
  bool memProtection = true;
  std::vector<DeclSpec> types;
  std::vector<DeclSpec> globals;
  Bytes globalMem;
  std::vector<DeclSpec> persistentGlobals;
  Bytes globalMemPersist;
  std::vector<PouSpec> pous;
  std::vector<ActionSpec> actions;
};

/// Encodes the unit as an image. Throws std::invalid_argument for what no
/// image can express: a text with a NUL byte, an ARRAY without exactly one
/// element.
KIVO_IMAGEGEN_API std::string writeImage(const UnitSpec& unit);
KIVO_IMAGEGEN_API void writeImage(const UnitSpec& unit, std::ostream& out);

/// Shorthands for the common declarations.
KIVO_IMAGEGEN_API DeclSpec scalar(std::string name, vm::DataType type, std::uint32_t size,
                                  std::uint32_t offset, vm::Access access = vm::Access::Local);
KIVO_IMAGEGEN_API DeclSpec structure(std::string name, std::uint32_t size, std::uint32_t offset,
                                     std::vector<DeclSpec> members,
                                     vm::Access access = vm::Access::Local);
KIVO_IMAGEGEN_API DeclSpec array(std::string name, DeclSpec element,
                                 std::vector<vm::Dimension> dimensions, std::uint32_t size,
                                 std::uint32_t offset, vm::Access access = vm::Access::Local);
KIVO_IMAGEGEN_API DeclSpec udt(std::string name, std::string typeName, std::uint32_t size,
                               std::uint32_t offset, vm::Access access = vm::Access::Local);
KIVO_IMAGEGEN_API DeclSpec fbInstance(std::string name, std::string typeName, std::uint32_t size,
                                      std::uint32_t offset, vm::Access access = vm::Access::Local);
KIVO_IMAGEGEN_API DeclSpec enumeration(std::string name, std::vector<std::string> names,
                                       std::uint32_t size, std::uint32_t offset,
                                       vm::Access access = vm::Access::Local);

}  // namespace kivo::imagegen
