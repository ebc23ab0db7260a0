#include <kivo/vm/Loader.h>

#include <kivo/vm/Action.h>
#include <kivo/vm/Parameter.h>
#include <kivo/vm/Program.h>
#include <kivo/vm/Unit.h>
#include <kivo/vm/Variable.h>

#include "image/ImageLayout.h"
#include "image/ImageReader.h"
#include "image/VariableBuilder.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace kivo::vm {

namespace {

constexpr char kWrongVersion[] = "error R1004: Wrong image version for this runtime";

// Inserts unless the name is taken: the first record of a name wins.
template <typename Map, typename T>
void insertFirst(Map& map, const std::string& name, std::unique_ptr<T> value) {
  const auto [slot, inserted] = map.try_emplace(name, nullptr);
  if (inserted) slot->second = value.release();
}

// Room for count records of at least recordSize bytes each, as far as the
// bytes already read can hold them: a count alone allocates nothing.
template <typename T>
void reserveFor(std::vector<T>& list, std::uint32_t count, std::size_t recordSize,
                const ImageReader& reader) {
  list.reserve(list.size() + std::min<std::size_t>(count, reader.buffered() / recordSize));
}

template <typename T>
void append(std::vector<T*>& list, std::unique_ptr<T> value) {
  list.push_back(value.get());
  value.release();
}

class ImageParser {
public:
  ImageParser(std::istream& in, bool allInfo, std::uint64_t memoryLimit)
      : reader_(in), allInfo_(allInfo), memoryLimit_(memoryLimit) {}

  std::unique_ptr<Unit> parse(bool checkRuntime);

private:
  std::unique_ptr<Parameter> parameter(unsigned level);
  void nested(Parameter& decl, unsigned level);
  void declarations(Unit::DeclarationMap& map, bool globalRecords);
  void memory(Unit::Memory& memory, const char* what);
  /// Reads a block of unit memory, charged to the budget first.
  void block(std::vector<unsigned char>& out, const char* lengthName, const std::string& what);
  void pou(Unit& unit);
  void action(Unit& unit);
  void checkGlobalPlaces(const Unit& unit) const;
  void buildGlobalTrees(Unit& unit);

  ImageReader reader_;
  bool allInfo_;
  std::uint64_t memoryLimit_;
  MemoryBudget* budget_ = nullptr;  // the unit's, while it is parsed
};

std::unique_ptr<Unit> ImageParser::parse(bool checkRuntime) {
  if (reader_.u64("the image version") != kImageVersion) throw std::logic_error(kWrongVersion);
  const std::string name = reader_.cstr("the unit name");
  reader_.skip(8, "the header");
  auto unit = std::make_unique<Unit>(name.c_str(), kImageVersion);
  unit->memoryBudget().setLimit(memoryLimit_);
  budget_ = &unit->memoryBudget();
  const std::uint32_t revision = reader_.u32("the runtime revision");
  if (checkRuntime && revision != kRuntimeRevision) throw std::logic_error(kWrongVersion);
  unit->setAlign(reader_.u32("the alignment"));
  reader_.u8("the header");
  unit->setNativeLib(reader_.cstr("the native library name"));
  unit->setDebug(reader_.u8("the debug flag") != 0);
  unit->setMemProtection(reader_.u8("the memory protection flag") != 0);
  reader_.u8("the header");
  reader_.skipCstr("the header");
  unit->setHasAllInfo(allInfo_);

  reader_.setPart("type section");
  declarations(unit->types(), false);
  reader_.setPart("global section");
  declarations(unit->global(), true);
  memory(unit->globalMem(), "the global memory");
  reader_.setPart("persistent global section");
  declarations(unit->global(), true);
  memory(unit->globalMemPersist(), "the persistent global memory");

  reader_.setPart("POU section");
  for (std::uint32_t n = reader_.u32("the POU count"); n > 0; --n) pou(*unit);
  reader_.setPart("action section");
  for (std::uint32_t n = reader_.u32("the action count"); n > 0; --n) action(*unit);
  reader_.finish();

  if (allInfo_) {
    checkGlobalPlaces(*unit);
    buildGlobalTrees(*unit);
  }
  return unit;
}

std::unique_ptr<Parameter> ImageParser::parameter(unsigned level) {
  // Default-initialised: every field has its initialiser, so no zeroing first.
  std::unique_ptr<Parameter> decl(new Parameter);
  decl->name = reader_.cstr("a declaration name");
  reader_.skip(16, "a declaration");
  decl->access = static_cast<Access>(reader_.u8("a declaration access"));
  decl->typeName = reader_.cstr("a declaration type name");
  decl->size = reader_.u32("a declaration size");
  budget_->checkFits(decl->size, "declaration '" + decl->name + "'");
  decl->offset = reader_.u32("a declaration offset");
  decl->type = static_cast<DataType>(reader_.u8("a declaration data type"));
  reader_.skip(8, "a declaration");
  reader_.skipCstr("a declaration");
  decl->attribute = reader_.cstr("a declaration attribute");
  nested(*decl, level);
  reader_.skip(reader_.u32("a declaration extension length"), "a declaration extension");
  return decl;
}

void ImageParser::nested(Parameter& decl, unsigned level) {
  const auto deeper = [&] {
    if (level >= Loader::kMaxNesting) {
      throw std::runtime_error("unit image: declaration '" + decl.name + "' nests deeper than " +
                               std::to_string(Loader::kMaxNesting) + " levels");
    }
    return level + 1;
  };
  switch (decl.type) {
    case DataType::STRUCT: {
      const std::uint32_t count = reader_.u32("a member count");
      reserveFor(decl.members, count, kMinDeclarationSize, reader_);
      for (std::uint32_t n = count; n > 0; --n) append(decl.members, parameter(deeper()));
      break;
    }
    case DataType::ARRAY:
      append(decl.members, parameter(deeper()));
      for (std::uint32_t n = reader_.u32("a dimension count"); n > 0; --n) {
        const std::int32_t lower = reader_.i32("a lower bound");
        const std::int32_t upper = reader_.i32("an upper bound");
        decl.dimensions.emplace_back(lower, upper);
      }
      break;
    case DataType::ENUM:
      for (std::uint32_t n = reader_.u32("an enumerator count"); n > 0; --n) {
        decl.enumerators.push_back(reader_.cstr("an enumerator name"));
        reader_.u32("an enumerator value");
      }
      break;
    default:
      break;
  }
}

void ImageParser::declarations(Unit::DeclarationMap& map, bool globalRecords) {
  const std::uint32_t count = reader_.u32("the declaration count");
  const std::uint32_t length = reader_.u32("the declaration length");
  if (!allInfo_) {
    reader_.skip(length, "the declarations");
    return;
  }
  for (std::uint32_t n = count; n > 0; --n) {
    if (globalRecords) reader_.skipCstr("a global record");
    auto decl = parameter(1);
    const std::string name = decl->name;
    insertFirst(map, name, std::move(decl));
  }
}

void ImageParser::memory(Unit::Memory& memory, const char* what) {
  memory.clear();
  block(memory, "the memory length", what);
}

void ImageParser::block(std::vector<unsigned char>& out, const char* lengthName, const std::string& what) {
  const std::uint32_t length = reader_.u32(lengthName);
  budget_->charge(length, what);
  reader_.bytes(out, length, what.c_str());
}

void ImageParser::pou(Unit& unit) {
  std::string name = reader_.cstr("a POU name");
  reader_.setPart("POU '" + name + "'");
  const std::uint32_t kind = reader_.u8("the POU kind");
  reader_.u32("the POU record");
  reader_.u32("the POU record");
  reader_.skipCstr("the POU record");
  reader_.skip(reader_.u32("the skipped block length"), "the skipped block");
  const std::uint32_t frameSize = reader_.u32("the frame size");
  budget_->checkFits(frameSize, "the frame of '" + name + "'");
  reader_.u32("the POU record");

  const bool isProgram = kind == Callable::kProgram;
  std::unique_ptr<Function> function;
  if (isProgram) {
    function = std::make_unique<Program>(name, frameSize);
  } else {
    function = std::make_unique<Function>(name, kind, frameSize);
  }

  const std::uint32_t count = reader_.u32("the parameter count");
  const std::uint32_t length = reader_.u32("the parameter length");
  if (allInfo_ || isProgram) {
    reserveFor(function->parameters(), count, kMinDeclarationSize, reader_);
    for (std::uint32_t n = count; n > 0; --n) append(function->parameters(), parameter(1));
  } else {
    reader_.skip(length, "the parameters");
  }

  std::vector<unsigned char> block;
  if (isProgram) {
    this->block(block, "the static image length", "the static image of '" + name + "'");
    static_cast<Program&>(*function).setStaticImage(std::move(block));
  }
  this->block(block, "the static section length", "the static section of '" + name + "'");
  function->setStaticSection(std::move(block));
  // The product wraps at 32 bits, as the compiler that writes it computes it.
  const std::uint32_t entries = reader_.u32("the entry count");
  reader_.skip(static_cast<std::uint32_t>(entries * kEntrySize), "the entries");

  insertFirst(unit.callables(), name, std::unique_ptr<Callable>(std::move(function)));
  reader_.setPart("POU section");
}

void ImageParser::action(Unit& unit) {
  auto action = std::make_unique<Action>(reader_.cstr("an action name"));
  reader_.u8("an action record");
  reader_.u32("an action record");
  reader_.u32("an action record");
  reader_.skipCstr("an action record");
  reader_.skip(reader_.u32("the skipped block length"), "the skipped block");
  const std::string name = action->name();
  insertFirst(unit.callables(), name, std::unique_ptr<Callable>(std::move(action)));
}

// Every global lies in the memory its access names, at its offset from that
// memory's linear base (as buildGlobalTrees places it): its bytes must lie
// inside the memory the image declares, or reads and writes through it
// would leave that memory.
void ImageParser::checkGlobalPlaces(const Unit& unit) const {
  for (const auto& [name, decl] : unit.global()) {
    const char* memory = "global memory";
    std::uint32_t base = kGlobalBase;
    std::uint64_t size = unit.globalMem().size();
    switch (static_cast<std::uint32_t>(decl->access)) {
      case 8:
      case 9:
      case 11:
        break;
      case 10:
        memory = "persistent global memory";
        base = kGlobalPersistBase;
        size = unit.globalMemPersist().size();
        break;
      default:
        continue;
    }
    const std::uint32_t offset = decl->offset - base;
    if (std::uint64_t{offset} + decl->size > size) {
      throw std::runtime_error("unit image: global variable '" + name + "' of " + std::to_string(decl->size) +
                               " bytes at offset " + std::to_string(offset) + " runs past the " + memory + " of " +
                               std::to_string(size) + " bytes");
    }
  }
}

void ImageParser::buildGlobalTrees(Unit& unit) {
  VariableBuilder builder(&unit, Variable::kMaxVariables, budget_, "the global variables");
  unsigned index = 0;
  for (const auto& [name, decl] : unit.global()) {
    switch (static_cast<std::uint32_t>(decl->access)) {
      case 9:
        builder.build(decl, unit.globalVars(), decl->offset - kGlobalBase, kGlobalBase, nullptr,
                      index, false);
        break;
      case 8:
      case 11:
        builder.build(decl, unit.globalVars(), decl->offset - kGlobalBase, kGlobalBase, nullptr,
                      index, true);
        break;
      case 10:
        builder.build(decl, unit.globalVarsPersist(), decl->offset - kGlobalPersistBase,
                      kGlobalPersistBase, nullptr, index, true);
        break;
      default:
        break;
    }
    ++index;
  }
}

}  // namespace

std::unique_ptr<Unit> Loader::load(std::istream& in, bool checkRuntime) const {
  return ImageParser(in, allInfo_, memoryLimit_).parse(checkRuntime);
}

}  // namespace kivo::vm
