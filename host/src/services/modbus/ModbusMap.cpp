/*
 * Turns the variable lists of an application manifest and a map file into a table that finds the
 * variable behind a Modbus address, and converts values between bytes and registers. JSON text
 * becomes LocatedVariable or MapEntry records, and a located variable gets its address from the
 * fixed layout in locatedAddress. ModbusMap::build then resolves the entries against the symbols,
 * lets map entries replace manifest ones and fills the index that at reads. Entries from a table
 * and address have width 0 until resolveEntry runs, so overlap checks, lookups and the register
 * conversions depend on resolution coming first.
 */
#include "ModbusMap.h"

#include <kivo/vm/Symbol.h>
#include <kivo/vm/SymbolManager.h>
#include <kivo/vm/ValueText.h>
#include <kivo/vm/Variable.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kivo::host::modbus {

namespace {

// The count of 16-bit addresses, one more than the highest (65535). It bounds the addresses read
// and the end of a range, and sizes the index of a table.
constexpr std::size_t kAddresses = 65536;

// Locations, types and paths are compared in upper case through this. The cast to unsigned char is
// needed because toupper is undefined for negative char values.
std::string upper(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Takes digits alone: from_chars accepts no sign or space here, and the end check refuses trailing
// text such as "12a". Nine digits at most keep the value within 32 bits, so it cannot overflow.
bool parseNumber(std::string_view text, unsigned& value) {
  if (text.empty() || text.size() > 9) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

// The comparison is exact, so callers that want case ignored pass the text through upper first.
bool oneOf(std::string_view type, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), type) != names.end();
}

/// Registers a value of the type takes, 0 when it has no place in a
/// register table.
unsigned registerWidth(int dataType, unsigned size) {
  const bool numeric = (dataType >= 2 && dataType <= 11) || (dataType >= 13 && dataType <= 16) ||
                       (dataType >= 24 && dataType <= 27);
  if (!numeric) return 0;
  switch (size) {
    // A one-byte value still fills a whole register; toRegisters and fromRegisters handle that
    // size apart from the others.
    case 1:
    case 2: return 1;
    case 4: return 2;
    case 8: return 4;
    default: return 0;
  }
}

// The text names the last address, not the one after it: address 2068 with width 2 reads
// "holding-registers 2068-2069".
std::string range(const MapEntry& e) {
  std::string text = std::string(tableName(e.table)) + " " + std::to_string(e.address);
  if (e.width > 1) text += "-" + std::to_string(e.address + e.width - 1);
  return text;
}

// Builds the error without throwing it. It is a runtime_error because that is the type
// ModbusMap::build catches to turn a fault into a line of text.
std::runtime_error entryError(const MapEntry& entry, const std::string& what) {
  return std::runtime_error(entry.origin + " (" + entry.path + "): " + what);
}

// The result refers into the object passed in, so it is valid only as long as that object is.
const nlohmann::json& member(const nlohmann::json& object, const char* name, const std::string& where) {
  const auto it = object.find(name);
  if (it == object.end()) throw std::runtime_error(where + ": '" + name + "' is missing");
  return *it;
}

std::string stringMember(const nlohmann::json& object, const char* name, const std::string& where) {
  const auto& value = member(object, name, where);
  if (!value.is_string() || value.get_ref<const std::string&>().empty())
    throw std::runtime_error(where + ": '" + name + "' must be a non-empty string");
  return value.get<std::string>();
}

const nlohmann::json& arrayMember(const nlohmann::json& document, const char* name, const std::string& origin) {
  if (!document.is_object()) throw std::runtime_error(origin + ": expected a JSON object");
  const auto& list = member(document, name, origin);
  if (!list.is_array()) throw std::runtime_error(origin + ": '" + name + "' must be an array");
  return list;
}

// Treats each entry as the range from address up to, but not including, address + width. Width 2
// at 10 overlaps 11 (10 < 12 and 11 < 12) but not 12. Both widths must be known, since an entry of
// width 0 does not yet cover its own address.
bool overlap(const MapEntry& a, const MapEntry& b) {
  return a.table == b.table && a.address < b.address + b.width && b.address < a.address + a.width;
}

}  // namespace

std::string_view tableName(Table table) {
  switch (table) {
    case Table::kCoils: return "coils";
    case Table::kDiscreteInputs: return "discrete-inputs";
    case Table::kInputRegisters: return "input-registers";
    case Table::kHoldingRegisters: return "holding-registers";
  }
  return "?";
}

Table parseTable(std::string_view text) {
  // Comparing with tableName keeps the spelling of the names in one place, for reading and for
  // messages.
  for (Table t : {Table::kCoils, Table::kDiscreteInputs, Table::kInputRegisters, Table::kHoldingRegisters})
    if (text == tableName(t)) return t;
  throw std::invalid_argument("unknown table '" + std::string(text) +
                              "' (coils, discrete-inputs, input-registers, holding-registers)");
}

WordOrder parseWordOrder(std::string_view text) {
  if (text == "high-first") return WordOrder::kHighFirst;
  if (text == "low-first") return WordOrder::kLowFirst;
  throw std::invalid_argument("unknown word order '" + std::string(text) + "' (high-first, low-first)");
}

bool isBitTable(Table table) { return table == Table::kCoils || table == Table::kDiscreteInputs; }

bool isWritableTable(Table table) { return table == Table::kCoils || table == Table::kHoldingRegisters; }

// Works in three stages: split the text, check the type against the size letter, then look for a
// place in the layout. The type check comes before the layout limits, so an INT at %QD0 throws
// although %QD is not served at all.
std::optional<LocatedAddress> locatedAddress(std::string_view location, std::string_view typeText) {
  const std::string text = upper(location);
  const std::string type = upper(typeText);
  const auto malformed = [&] { return std::invalid_argument("malformed location '" + std::string(location) + "'"); };
  if (text.size() < 3 || text[0] != '%') throw malformed();
  const char area = text[1];
  if (area != 'I' && area != 'Q' && area != 'M') throw malformed();
  std::size_t pos = 2;
  char size = 'X';
  // The size letter may be left out and then means X, so "%I0.3" reads the same as "%IX0.3".
  if (pos < text.size() && std::isalpha(static_cast<unsigned char>(text[pos]))) size = text[pos++];
  if (!oneOf(std::string_view(&size, 1), {"X", "B", "W", "D", "L"})) throw malformed();
  std::string_view numbers = std::string_view(text).substr(pos);
  const auto dot = numbers.find('.');
  unsigned first = 0, second = 0;
  const bool hasSecond = dot != std::string_view::npos;
  // Without a dot, substr takes the whole rest. With more than one dot the second part still
  // contains a dot, and parseNumber refuses it.
  if (!parseNumber(numbers.substr(0, dot), first)) throw malformed();
  if (hasSecond && !parseNumber(numbers.substr(dot + 1), second)) throw malformed();

  // readMapEntries recognizes this error by the word "holds" in its text, so a new wording here
  // must be matched there.
  const auto misfit = [&](const char* wants) {
    return std::invalid_argument("location " + std::string(location) + " holds " + wants + ", not " +
                                 std::string(typeText));
  };
  if (size == 'X') {
    if (!hasSecond) throw malformed();
    if (second > 7) throw std::invalid_argument("bit number above 7 in location '" + std::string(location) + "'");
    if (type != "BOOL") throw misfit("a BOOL");
    if (area == 'M' || first > 199) return std::nullopt;
    // %QX2.5 becomes coil 2 * 8 + 5 = 21. The highest byte, 199, with bit 7 gives 1599, well
    // within 16 bits.
    const auto address = static_cast<std::uint16_t>(first * 8 + second);
    return LocatedAddress{area == 'I' ? Table::kDiscreteInputs : Table::kCoils, address, 1};
  }
  if (hasSecond) return std::nullopt;  // hierarchical addresses of a field bus
  if (size == 'W' && !oneOf(type, {"INT", "UINT", "WORD"})) throw misfit("16 bits (INT, UINT, WORD)");
  if (size == 'D' && !oneOf(type, {"DINT", "UDINT", "DWORD", "REAL"})) throw misfit("32 bits (DINT, UDINT, DWORD, REAL)");
  if (size == 'L' && !oneOf(type, {"LINT", "ULINT", "LWORD", "LREAL", "TIME"}))
    throw misfit("64 bits (LINT, ULINT, LWORD, LREAL, TIME)");
  // Byte locations end here without a type check, whatever the type, since the layout has no place
  // for them.
  if (first > 1023 || size == 'B') return std::nullopt;
  if (size == 'W') {
    if (area == 'I') return LocatedAddress{Table::kInputRegisters, static_cast<std::uint16_t>(first), 1};
    if (area == 'Q') return LocatedAddress{Table::kHoldingRegisters, static_cast<std::uint16_t>(first), 1};
    // The memory areas follow one another without a gap or overlap: %MW takes 1024 to 2047, %MD
    // 2048 to 4095 and %ML 4096 to 8191. Raising the limit of 1023 would make them run into each
    // other.
    return LocatedAddress{Table::kHoldingRegisters, static_cast<std::uint16_t>(1024 + first), 1};
  }
  if (area != 'M') return std::nullopt;  // %ID, %QD, %IL, %QL have no place in the layout
  // %MD10 starts at 2048 + 2 * 10 = 2068 and takes registers 2068 and 2069.
  if (size == 'D') return LocatedAddress{Table::kHoldingRegisters, static_cast<std::uint16_t>(2048 + 2 * first), 2};
  return LocatedAddress{Table::kHoldingRegisters, static_cast<std::uint16_t>(4096 + 4 * first), 4};
}

std::vector<LocatedVariable> readLocatedVariables(const nlohmann::json& document, const std::string& origin) {
  std::vector<LocatedVariable> out;
  // A manifest without the member simply has no located variables. A document that is not an
  // object passes this line and is refused by arrayMember.
  if (document.is_object() && !document.contains("locatedVariables")) return out;
  const auto& list = arrayMember(document, "locatedVariables", origin);
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::string where = origin + ": locatedVariables[" + std::to_string(i) + "]";
    if (!list[i].is_object()) throw std::runtime_error(where + ": expected an object");
    out.push_back({stringMember(list[i], "path", where), stringMember(list[i], "location", where),
                   stringMember(list[i], "type", where)});
  }
  return out;
}

std::vector<MapEntry> locatedEntries(const std::vector<LocatedVariable>& located, const std::string& origin,
                                     std::vector<std::string>& skipped) {
  std::vector<MapEntry> out;
  for (std::size_t i = 0; i < located.size(); ++i) {
    const auto& v = located[i];
    // The index is the position in the vector, which matches the one in the file because
    // readLocatedVariables keeps every element.
    const std::string where = origin + ": locatedVariables[" + std::to_string(i) + "]";
    std::optional<LocatedAddress> address;
    try {
      address = locatedAddress(v.location, v.type);
    } catch (const std::invalid_argument& e) {
      throw std::runtime_error(where + " (" + v.path + "): " + e.what());
    }
    if (!address) {
      // A location outside the layout is reported and left out, while a malformed one or a type
      // misfit ends the whole call.
      skipped.push_back(v.path + " at " + v.location + " has no Modbus address");
      continue;
    }
    MapEntry entry;
    entry.path = v.path;
    entry.table = address->table;
    entry.address = address->address;
    entry.width = address->width;
    entry.origin = where + " " + upper(v.location);
    // Kept in upper case because resolveEntry compares it with the image's type name in upper
    // case.
    entry.declaredType = upper(v.type);
    out.push_back(std::move(entry));
  }
  return out;
}

namespace {

// Serves both public overloads. With a file, the origin of an entry carries the line where it
// starts; with null it carries just the origin text given.
std::vector<MapEntry> readMapEntries(const nlohmann::json& document, const std::string& origin, const JsonFile* file) {
  std::vector<MapEntry> out;
  const auto& list = arrayMember(document, "variables", origin);
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::string index = std::to_string(i);
    const std::string where = (file ? file->where("/variables/" + index) : origin) + ": variables[" + index + "]";
    const auto& item = list[i];
    if (!item.is_object()) throw std::runtime_error(where + ": expected an object");
    // Refusing unknown names catches a slip such as "wordorder", which would otherwise silently
    // leave the default word order in place.
    for (const auto& [key, value] : item.items())
      if (!oneOf(key, {"path", "table", "address", "location", "wordOrder"}))
        throw std::runtime_error(where + ": unknown member '" + key + "'");
    MapEntry entry;
    entry.path = stringMember(item, "path", where);
    entry.origin = where;
    // Errors about the content of a member arrive as invalid_argument and gain the entry's
    // position and path below. Those of stringMember and member are runtime_error, already name
    // the position and pass through unchanged.
    try {
      if (item.contains("location")) {
        if (item.contains("table") || item.contains("address"))
          throw std::invalid_argument("give either a location or a table and an address");
        // The type is checked against the image when the entry is resolved.
        const std::string location = stringMember(item, "location", where);
        std::optional<LocatedAddress> address;
        // A map entry states no type, so one type of each size is tried until one fits. For %MD10,
        // BOOL and INT are refused, then DINT gives register 2068 and width 2. That width stays in
        // the entry, and resolveEntry compares it with the variable's real one.
        for (const char* probe : {"BOOL", "INT", "DINT", "LINT"}) {
          try {
            address = locatedAddress(location, probe);
            break;
          } catch (const std::invalid_argument& e) {
            // A misfit means the next type is worth trying; a malformed location or a bit number
            // above 7 would fail for each type, so it is passed on at once.
            if (std::string(e.what()).find("holds") == std::string::npos) throw;
          }
        }
        if (!address) throw std::invalid_argument("location " + location + " has no Modbus address");
        entry.table = address->table;
        entry.address = address->address;
        entry.width = address->width;
        entry.origin += " " + upper(location);
      } else {
        entry.table = parseTable(stringMember(item, "table", where));
        const auto& address = member(item, "address", where);
        // The range is checked on the 64-bit value before it is narrowed; 70000 would otherwise
        // wrap to 4464. Negative numbers, fractions and strings fail the first test.
        if (!address.is_number_unsigned() || address.get<std::uint64_t>() >= kAddresses)
          throw std::invalid_argument("'address' must be a number from 0 to 65535");
        entry.address = static_cast<std::uint16_t>(address.get<std::uint64_t>());
      }
      if (item.contains("wordOrder")) entry.wordOrder = parseWordOrder(stringMember(item, "wordOrder", where));
    } catch (const std::invalid_argument& e) {
      throw std::runtime_error(where + " (" + entry.path + "): " + e.what());
    }
    out.push_back(std::move(entry));
  }
  return out;
}

// Lines count from 1: the result is one more than the newlines before the offset. An offset past
// the end counts as the end.
std::size_t lineAt(const std::string& text, std::size_t offset) {
  const auto end = text.begin() + static_cast<std::ptrdiff_t>(std::min(offset, text.size()));
  return 1 + static_cast<std::size_t>(std::count(text.begin(), end, '\n'));
}

/// Walks the text of a valid JSON document.
class JsonScan {
public:
  explicit JsonScan(const std::string& text) : text_(text) {}

  /// The offset where the value at the pointer starts, or npos.
  std::size_t find(std::string_view pointer) {
    // Each search starts at the top of the text, so one scanner can serve several pointers.
    at_ = 0;
    space();
    while (!pointer.empty()) {
      pointer.remove_prefix(1);  // '/'
      const auto end = pointer.find('/');
      std::string step(pointer.substr(0, end));
      pointer = end == std::string_view::npos ? std::string_view() : pointer.substr(end);
      // Decodes the escapes of a JSON pointer, ~1 for a slash and ~0 for a tilde. The search goes
      // on after the replaced character, so "~01" gives "~1" and is not decoded a second time.
      for (auto tilde = step.find('~'); tilde != std::string::npos && tilde + 1 < step.size();
           tilde = step.find('~', tilde + 1))
        step.replace(tilde, 2, step[tilde + 1] == '1' ? "/" : "~");
      if (!enter(step)) return std::string::npos;
    }
    return at_;
  }

private:
  bool more() const { return at_ < text_.size(); }
  void space() {
    while (more() && std::isspace(static_cast<unsigned char>(text_[at_]))) ++at_;
  }
  /// A string at the cursor, as written between its quotes.
  std::string_view string() {
    // The cursor must stand on the opening quote and ends after the closing one. A backslash skips
    // two characters, so an escaped quote does not end the string.
    const std::size_t start = ++at_;
    while (more() && text_[at_] != '"') at_ += text_[at_] == '\\' ? 2 : 1;
    const std::size_t end = std::min(at_, text_.size());
    ++at_;
    return std::string_view(text_).substr(start, end - start);
  }
  // Leaves the cursor after a string, object or array. A number or literal has no closing mark, so
  // it runs up to the comma or bracket that follows, which is left for enter to read.
  void skipValue() {
    if (!more()) return;
    if (text_[at_] == '"') {
      string();
      return;
    }
    int depth = 0;
    while (more()) {
      const char c = text_[at_];
      // Strings are skipped whole, so that brackets and commas inside them do not disturb the
      // depth.
      if (c == '"') {
        string();
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        // A closing bracket at depth 0 belongs to the container around the value, so it is not
        // consumed.
        if (depth == 0) return;
        --depth;
      }
      if (c == ',' && depth == 0) return;
      ++at_;
      if (depth == 0 && (c == '}' || c == ']')) return;
    }
  }
  /// Moves the cursor to the member or element named by step.
  bool enter(const std::string& step) {
    if (!more()) return false;
    if (text_[at_] == '{') {
      std::size_t found = std::string::npos;  // the last of a repeated name counts, as in the document
      ++at_;
      for (;;) {
        space();
        if (!more() || text_[at_] != '"') break;
        const std::string_view key = string();
        space();
        if (!more() || text_[at_] != ':') return false;
        ++at_;
        space();
        // The position is only noted and the scan goes on, since a later member of the same name
        // must win.
        if (key == step) found = at_;
        skipValue();
        space();
        if (!more() || text_[at_] != ',') break;
        ++at_;
      }
      if (found == std::string::npos) return false;
      at_ = found;
      return true;
    }
    if (text_[at_] == '[') {
      unsigned index = 0;
      if (!parseNumber(step, index)) return false;
      ++at_;
      space();
      for (unsigned i = 0; i < index; ++i) {
        skipValue();
        space();
        if (!more() || text_[at_] != ',') return false;
        ++at_;
        space();
      }
      // Standing on the closing bracket means the index is one past the last element, or the array
      // is empty.
      return more() && text_[at_] != ']';
    }
    return false;
  }

  const std::string& text_;
  std::size_t at_ = 0;
};

}  // namespace

std::vector<MapEntry> readMapEntries(const nlohmann::json& document, const std::string& origin) {
  return readMapEntries(document, origin, nullptr);
}

std::vector<MapEntry> readMapEntries(const JsonFile& file) {
  return readMapEntries(file.document(), file.path(), &file);
}

JsonFile::JsonFile(std::string path) : path_(std::move(path)) {
  // Binary mode keeps the bytes as they are in the file, so that offsets and line counts refer to
  // its real text.
  std::ifstream in(path_, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path_ + ": " + std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  text_ = std::move(text).str();
  try {
    // The text is kept beside the document because the parsed values do not carry their positions;
    // where finds them again in the text.
    document_ = std::make_unique<nlohmann::json>(nlohmann::json::parse(text_));
  } catch (const nlohmann::json::parse_error& e) {
    // The byte counts from 1: the one the parser stopped at.
    const std::size_t line = lineAt(text_, e.byte > 0 ? e.byte - 1 : 0);
    throw std::runtime_error(path_ + ":" + std::to_string(line) + ": not valid JSON: " + e.what());
  } catch (const nlohmann::json::exception& e) {
    throw std::runtime_error(path_ + ": not valid JSON: " + e.what());
  }
}

// The destructor and the moves are defined here because the header only declares the JSON type,
// and unique_ptr needs the complete type to delete it. A moved-from JsonFile has no document, so
// document must not be called on it.
JsonFile::~JsonFile() = default;
JsonFile::JsonFile(JsonFile&&) noexcept = default;
JsonFile& JsonFile::operator=(JsonFile&&) noexcept = default;

std::string JsonFile::where(std::string_view pointer) const {
  const std::size_t offset = JsonScan(text_).find(pointer);
  if (offset == std::string::npos) return path_;
  return path_ + ":" + std::to_string(lineAt(text_, offset));
}

nlohmann::json readJsonFile(const std::string& path) {
  JsonFile file(path);
  return file.document();
}

std::string manifestPath(const std::string& imagePath) {
  std::filesystem::path path(imagePath);
  // Removes just the last extension: "dir/plant.v2.img" gives "dir/plant.v2.app.json".
  path.replace_extension();
  return path.string() + ".app.json";
}

// Writes to the entry only after the last check, so an entry that throws keeps the fields it came
// with.
void resolveEntry(MapEntry& entry, vm::SymbolManager& symbols) {
  const vm::Symbol* symbol = symbols.find(entry.path);
  if (symbol == nullptr) throw entryError(entry, "unknown variable path");
  if (symbol->first() != nullptr) throw entryError(entry, "a structure, array or block: map its elements one by one");
  const int type = symbol->dataType();
  const unsigned size = symbol->size();
  const std::string name = vm::ValueText::typeName(type);
  unsigned width = 0;
  if (isBitTable(entry.table)) {
    if (type != 1) throw entryError(entry, name + " does not fit " + std::string(tableName(entry.table)) + ": only BOOL does");
    width = 1;
  } else {
    width = registerWidth(type, size);
    if (width == 0)
      throw entryError(entry, name + " does not fit " + std::string(tableName(entry.table)) +
                                  ": only numbers, bit strings and times of 8 to 64 bits do");
  }
  // A located entry came with the width of its location and the type the
  // manifest declared: both must agree with the image.
  if (!entry.declaredType.empty() && upper(name) != entry.declaredType)
    throw entryError(entry, "the manifest declares " + entry.declaredType + ", the image has " + name);
  // Width 0 marks an entry placed by table and address, which takes whatever width its type needs.
  if (entry.width != 0 && entry.width != width)
    throw entryError(entry, name + " takes " + std::to_string(width) + " registers, its location " +
                                std::to_string(entry.width));
  // The sum is the address after the last one used: width 1 at 65535 gives 65536 and fits, width 2
  // does not.
  if (entry.address + width > kAddresses) throw entryError(entry, "runs past address 65535");
  // Constants cannot be written, whatever the table.
  const vm::Symbol* root = symbol;
  while (root->parent() != nullptr) root = root->parent();
  bool constant = false;
  const std::string rootPath = upper(root->path());
  for (std::uint64_t i = 0; i < symbols.variableCount(); ++i) {
    const vm::Variable* v = symbols.at(i);
    if (upper(v->name()) != rootPath) continue;
    const auto access = v->access();
    constant = access == vm::Access::Constant || access == vm::Access::TempConstant ||
               access == vm::Access::GlobalConstant;
    break;
  }
  entry.symbol = symbol;
  entry.dataType = type;
  entry.size = size;
  entry.width = width;
  entry.section = symbol->memorySection();
  entry.constant = constant;
  entry.writable = isWritableTable(entry.table) && !constant;
}

ModbusMap ModbusMap::build(std::vector<MapEntry> manifest, std::vector<MapEntry> mapFile, vm::SymbolManager& symbols,
                           std::vector<std::string>* faults) {
  // The two sources are checked separately: a clash within one is a fault, while a clash between
  // them is settled by replacement further down.
  for (auto* list : {&manifest, &mapFile}) {
    std::vector<MapEntry> kept;
    kept.reserve(list->size());
    for (auto& entry : *list) {
      bool mustResolve = entry.mustResolve;
      try {
        // Must come before the overlap test, which needs the width that resolving fills in.
        // Entries are compared with those already kept, so of two that clash the earlier one
        // stays.
        resolveEntry(entry, symbols);
        for (const auto& other : kept)
          if (overlap(entry, other)) {
            // If the entry already kept is the one that must resolve, the clash is fatal as well,
            // although the current entry alone could be left out.
            mustResolve = mustResolve || other.mustResolve;
            throw entryError(entry, range(entry) + " overlaps " + range(other) + " of " + other.path + " (" +
                                        other.origin + ")");
          }
      } catch (const std::runtime_error& e) {
        if (faults == nullptr || mustResolve) throw;
        faults->push_back(e.what());
        continue;
      }
      kept.push_back(std::move(entry));
    }
    *list = std::move(kept);
  }
  ModbusMap map;
  for (auto& entry : manifest) {
    // A map entry removes a manifest entry as a whole, even if it covers just one of its
    // registers: a map entry at 2069 drops a manifest entry at 2068-2069. Faulty map entries are
    // gone by now, so they replace nothing.
    const bool replaced = std::any_of(mapFile.begin(), mapFile.end(), [&](const MapEntry& m) {
      return overlap(m, entry) || upper(m.path) == upper(entry.path);
    });
    if (!replaced) map.entries_.push_back(std::move(entry));
  }
  for (auto& entry : mapFile) map.entries_.push_back(std::move(entry));
  // The index stores positions in entries_, so it is filled once the list is complete. Adding,
  // removing or sorting entries later would make it point to the wrong ones.
  for (std::size_t i = 0; i < map.entries_.size(); ++i) {
    const auto& entry = map.entries_[i];
    auto& index = map.index_[static_cast<std::size_t>(entry.table)];
    // Allocated at the first entry of a table, so unused tables cost no memory and at tests for an
    // empty index.
    if (index.empty()) index.assign(kAddresses, 0);
    for (unsigned a = 0; a < entry.width; ++a) index[entry.address + a] = static_cast<std::uint32_t>(i + 1);
  }
  return map;
}

// Any address within an entry finds it, not just its first: for 2068-2069, both give the same
// entry. The pointer refers into entries_ and is valid as long as the map's entries are.
const MapEntry* ModbusMap::at(Table table, std::uint16_t address) const {
  const auto& index = index_[static_cast<std::size_t>(table)];
  if (index.empty() || index[address] == 0) return nullptr;
  return &entries_[index[address] - 1];
}

void toRegisters(const MapEntry& entry, const unsigned char* bytes, std::uint16_t* registers) {
  if (entry.size == 1) {
    // SINT keeps its sign in the register; USINT and BYTE are 0 to 255.
    registers[0] = entry.dataType == 2 ? static_cast<std::uint16_t>(static_cast<std::int16_t>(static_cast<std::int8_t>(bytes[0])))
                                       : bytes[0];
    return;
  }
  std::uint64_t value = 0;
  // Value starts at zero, so the bytes beyond the entry's size stay zero. The size is at most 8
  // for an entry that resolveEntry accepted for a register table.
  std::memcpy(&value, bytes, entry.size);  // the host is little-endian
  for (unsigned i = 0; i < entry.width; ++i) {
    // Word 0 is the least significant. For 0x11223344, high-first puts 0x1122 in the first
    // register and 0x3344 in the second; low-first swaps them.
    const unsigned word = entry.wordOrder == WordOrder::kHighFirst ? entry.width - 1 - i : i;
    registers[i] = static_cast<std::uint16_t>(value >> (16 * word));
  }
}

bool fromRegisters(const MapEntry& entry, const std::uint16_t* registers, unsigned char* bytes) {
  if (entry.size == 1) {
    const std::uint16_t r = registers[0];
    if (entry.dataType == 2) {
      const auto v = static_cast<std::int16_t>(r);
      // The register is read as signed 16 bits: 0xFFFB is -5 and fits, while 0x00FB is 251 and is
      // refused rather than cut down to -5.
      if (v < -128 || v > 127) return false;
      bytes[0] = static_cast<unsigned char>(static_cast<std::int8_t>(v));
    } else {
      if (r > 255) return false;
      bytes[0] = static_cast<unsigned char>(r);
    }
    return true;
  }
  std::uint64_t value = 0;
  for (unsigned i = 0; i < entry.width; ++i) {
    // The same word choice as in toRegisters; the two must change together, or a value written
    // would read back with its words swapped.
    const unsigned word = entry.wordOrder == WordOrder::kHighFirst ? entry.width - 1 - i : i;
    value |= static_cast<std::uint64_t>(registers[i]) << (16 * word);
  }
  std::memcpy(bytes, &value, entry.size);
  return true;
}

}  // namespace kivo::host::modbus
