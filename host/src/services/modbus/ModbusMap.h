#pragma once

#include <kivo/host/Api.h>

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::vm {
class Symbol;
class SymbolManager;
}  // namespace kivo::vm

namespace kivo::host::modbus {

/// The four Modbus data tables.
enum class Table { kCoils, kDiscreteInputs, kInputRegisters, kHoldingRegisters };
inline constexpr std::size_t kTableCount = 4;

/// How a value of more than one register is laid out: its most significant
/// word at the lowest address (the default) or its least significant one.
enum class WordOrder { kHighFirst, kLowFirst };

/// "coils", "discrete-inputs", "input-registers", "holding-registers".
KIVO_HOST_API std::string_view tableName(Table table);
/// Throws std::invalid_argument naming the text when it is no table name.
KIVO_HOST_API Table parseTable(std::string_view text);
KIVO_HOST_API WordOrder parseWordOrder(std::string_view text);
KIVO_HOST_API bool isBitTable(Table table);
/// Coils and holding registers; the other two tables have no write function.
KIVO_HOST_API bool isWritableTable(Table table);

/// Where a located variable is served.
struct LocatedAddress {
  Table table;
  std::uint16_t address;
  /// Bits for the bit tables, registers otherwise.
  unsigned width;
  friend bool operator==(const LocatedAddress&, const LocatedAddress&) = default;
};

/// The Modbus address of a located variable (location such as "%IX0.3",
/// "%QW3", "%MD10"; type the IEC type name of the variable), with the
/// layout HMIs made for the OpenPLC runtime expect: %IX as discrete
/// inputs and %QX as coils at 8 * byte + bit (bytes 0 to 199), %IW as
/// input registers and %QW as holding registers 0 to 1023, %MW0.. at
/// holding register 1024 + n, %MD0.. at 2048 + 2n, %ML0.. at 4096 + 4n
/// (n up to 1023). Answers nullopt for a well-formed location that this
/// layout does not serve (%IB, %QD, %MX, %IW2000, ...). Throws
/// std::invalid_argument with a text for the user when the location is
/// malformed or the type does not fit its size.
KIVO_HOST_API std::optional<LocatedAddress> locatedAddress(std::string_view location, std::string_view type);

/// A located variable as the application manifest lists it.
struct LocatedVariable {
  std::string path;
  std::string location;  ///< "%QX0.1"
  std::string type;      ///< "BOOL"
};

/// One variable served at a range of addresses of one table.
struct MapEntry {
  std::string path;
  Table table = Table::kHoldingRegisters;
  std::uint16_t address = 0;
  WordOrder wordOrder = WordOrder::kHighFirst;
  /// Where the entry was declared, for messages: "FILE:4: variables[3]".
  std::string origin;
  /// Added or edited in its file at an application change: a fault in it
  /// refuses the change instead of leaving the entry out.
  bool mustResolve = false;
  /// The type a manifest declares for a located variable ("" for none),
  /// checked against the image's.
  std::string declaredType;
  /// Filled in by ModbusMap::resolve.
  const vm::Symbol* symbol = nullptr;
  int dataType = 0;
  unsigned size = 0;   ///< bytes
  unsigned width = 0;  ///< bits or registers
  unsigned section = 0;
  bool constant = false;  ///< a CONSTANT variable: never written
  bool writable = false;  ///< a client may write it: a coil or holding register, not constant
};

/// The located variables of an application manifest:
///   {"locatedVariables": [{"path": "Main.run", "location": "%QX0.1",
///                          "type": "BOOL"}, ...]}
/// Throws std::runtime_error naming origin and the entry when malformed.
KIVO_HOST_API std::vector<LocatedVariable> readLocatedVariables(const nlohmann::json& document,
                                                                const std::string& origin);
/// The entries of the located variables this layout serves; the others
/// are left out, each with a line in skipped. Throws std::runtime_error
/// when a location is malformed or its type does not fit it.
KIVO_HOST_API std::vector<MapEntry> locatedEntries(const std::vector<LocatedVariable>& located,
                                                   const std::string& origin, std::vector<std::string>& skipped);

/// A JSON file as read: its document, and the line where each of its
/// values starts, so that a message can name it.
class KIVO_HOST_API JsonFile {
public:
  /// Reads and parses the file; throws std::runtime_error naming it, with
  /// the line of a syntax error.
  explicit JsonFile(std::string path);
  ~JsonFile();
  JsonFile(JsonFile&&) noexcept;
  JsonFile& operator=(JsonFile&&) noexcept;

  const std::string& path() const { return path_; }
  const nlohmann::json& document() const { return *document_; }
  /// "PATH:LINE" for the value at a JSON pointer ("/variables/3"), just
  /// "PATH" when the document has none there.
  std::string where(std::string_view pointer) const;

private:
  std::string path_;
  std::string text_;
  std::unique_ptr<nlohmann::json> document_;
};

/// The entries a map file (JSON) declares:
///   {"variables": [{"path": "Main.speed", "table": "holding-registers",
///                   "address": 10, "wordOrder": "low-first"},
///                  {"path": "Main.run", "location": "%QX0.1"}, ...]}
/// (a location instead of table and address places the entry as a located
/// variable would be). Throws std::runtime_error with a text naming origin
/// and the entry on malformed input.
KIVO_HOST_API std::vector<MapEntry> readMapEntries(const nlohmann::json& document, const std::string& origin);
/// The same for a file, each entry's origin "FILE:LINE: variables[3]".
KIVO_HOST_API std::vector<MapEntry> readMapEntries(const JsonFile& file);
/// Reads and parses a JSON file; throws std::runtime_error naming it.
KIVO_HOST_API nlohmann::json readJsonFile(const std::string& path);
/// The manifest beside an image: IMAGE_DIR/NAME.app.json for IMAGE_DIR/NAME.EXT.
KIVO_HOST_API std::string manifestPath(const std::string& imagePath);

/// The variables a server serves, table by table, each address at most
/// once. Built and resolved on one thread; afterwards read-only and
/// shared by any number of threads.
class KIVO_HOST_API ModbusMap {
public:
  /// The manifest's entries, then the map file's: a map entry replaces the
  /// manifest entry of the same path and those whose addresses it covers.
  /// Resolves every path with symbols (programSections: how many memory
  /// sections are programs'), checks that each type fits its table and
  /// that no two entries of one source share an address. Throws
  /// std::runtime_error with a text naming the entry on any fault; with
  /// faults, leaves such an entry out instead (its addresses answer as
  /// unmapped ones) and adds that text to faults, unless the entry (or one
  /// it overlaps) must resolve.
  static ModbusMap build(std::vector<MapEntry> manifest, std::vector<MapEntry> mapFile, vm::SymbolManager& symbols,
                         std::vector<std::string>* faults = nullptr);

  /// The entry at an address, or null.
  const MapEntry* at(Table table, std::uint16_t address) const;
  const std::vector<MapEntry>& entries() const { return entries_; }

private:
  std::vector<MapEntry> entries_;
  /// Per table, for each address, the index of its entry + 1 (0: none);
  /// empty for a table without entries.
  std::array<std::vector<std::uint32_t>, kTableCount> index_;
};

/// Resolves one entry's path and checks its type against its table; fills
/// in the resolved fields. Throws std::runtime_error naming the entry.
KIVO_HOST_API void resolveEntry(MapEntry& entry, vm::SymbolManager& symbols);

/// A resolved entry's value as it travels: its bytes (native order) to
/// registers or one bit and back.
KIVO_HOST_API void toRegisters(const MapEntry& entry, const unsigned char* bytes, std::uint16_t* registers);
/// False when the registers hold a value the type cannot take (300 for a
/// SINT); nothing is written then.
KIVO_HOST_API bool fromRegisters(const MapEntry& entry, const std::uint16_t* registers, unsigned char* bytes);

}  // namespace kivo::host::modbus
