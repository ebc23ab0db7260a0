// Layout::unit: the declarations of the image, built from the layout.
#include "layout/Layout.h"

#include <kivo/stc/Model.h>
#include <kivo/stc/Type.h>
#include <kivo/vm/DataType.h>

namespace kivo::stc::layout {

namespace {

using imagegen::DeclSpec;
using vm::Access;
using vm::DataType;

DataType dataTypeOf(TypeKind kind) {
  switch (kind) {
    case TypeKind::Bool: return DataType::BOOL;
    case TypeKind::SInt: return DataType::SINT;
    case TypeKind::Int: return DataType::INT;
    case TypeKind::DInt: return DataType::DINT;
    case TypeKind::LInt: return DataType::LINT;
    case TypeKind::USInt: return DataType::USINT;
    case TypeKind::UInt: return DataType::UINT;
    case TypeKind::UDInt: return DataType::UDINT;
    case TypeKind::ULInt: return DataType::ULINT;
    case TypeKind::Byte: return DataType::BYTE;
    case TypeKind::Word: return DataType::WORD;
    case TypeKind::DWord: return DataType::DWORD;
    case TypeKind::LWord: return DataType::LWORD;
    case TypeKind::Real: return DataType::REAL;
    case TypeKind::LReal: return DataType::LREAL;
    case TypeKind::Time: return DataType::TIME;
    case TypeKind::Date: return DataType::DATE;
    case TypeKind::TimeOfDay: return DataType::TIME_OF_DAY;
    case TypeKind::DateAndTime: return DataType::DATE_AND_TIME;
    case TypeKind::String: return DataType::STRING;
    case TypeKind::WString: return DataType::WSTRING;
    case TypeKind::Struct: return DataType::STRUCT;
    case TypeKind::Enum: return DataType::ENUM;
    case TypeKind::Array: return DataType::ARRAY;
    case TypeKind::FunctionBlock: return DataType::FB;
    default: return DataType::DINT;  // subranges are resolved before; nothing else is laid out
  }
}

class Describer {
public:
  explicit Describer(const Layout& layout) : layout_(layout) {}

  // A declaration of a value of type t. Named structures, enumerations and
  // arrays refer to their entry in the type section.
  DeclSpec declaration(std::string name, const Type* t, Access access, std::uint32_t offset) const {
    while (t->kind == TypeKind::Subrange) t = t->base;
    const std::uint32_t size = layout_.type(t)->size;
    const bool named = !t->name.empty();
    switch (t->kind) {
      case TypeKind::Struct:
      case TypeKind::Enum:
      case TypeKind::Array:
        if (named) return imagegen::udt(std::move(name), t->name, size, offset, access);
        return expanded(std::move(name), t, access, offset);
      case TypeKind::FunctionBlock:
        return imagegen::fbInstance(std::move(name), t->pou->name, size, offset, access);
      default:
        return imagegen::scalar(std::move(name), dataTypeOf(t->kind), size, offset, access);
    }
  }

  // The declaration of t itself: members, element and dimensions,
  // enumerators.
  DeclSpec expanded(std::string name, const Type* t, Access access, std::uint32_t offset) const {
    while (t->kind == TypeKind::Subrange) t = t->base;
    const TypeLayout& l = *layout_.type(t);
    switch (t->kind) {
      case TypeKind::Struct: {
        std::vector<DeclSpec> members;
        for (std::size_t i = 0; i < t->members.size(); ++i) {
          members.push_back(declaration(t->members[i].name, t->members[i].type, Access::Local, l.memberOffsets[i]));
        }
        return imagegen::structure(std::move(name), l.size, offset, std::move(members), access);
      }
      case TypeKind::Enum: {
        DeclSpec d = imagegen::scalar(std::move(name), DataType::ENUM, l.size, offset, access);
        for (const Enumerator& e : t->enumerators) {
          d.enumerators.push_back({e.name, static_cast<std::uint32_t>(e.value)});
        }
        return d;
      }
      case TypeKind::Array: {
        std::vector<vm::Dimension> dimensions;
        for (const ArrayDimension& d : t->dimensions) {
          dimensions.emplace_back(static_cast<std::int32_t>(d.lower), static_cast<std::int32_t>(d.upper));
        }
        return imagegen::array(std::move(name), declaration("", t->element, Access::Local, 0),
                               std::move(dimensions), l.size, offset, access);
      }
      default:
        return declaration(std::move(name), t, access, offset);
    }
  }

private:
  const Layout& layout_;
};

}  // namespace

imagegen::UnitSpec Layout::unit(const std::string& name, const std::string& nativeLib, bool debug) const {
  const Describer describe(*this);
  imagegen::UnitSpec u;
  u.name = name;
  u.align = alignment_;
  u.nativeLib = nativeLib;
  u.debug = debug;
  for (const auto& decl : model_->typeDecls) {
    if (decl->type && type(decl->type)) u.types.push_back(describe.expanded(decl->name, decl->type, Access::Local, 0));
  }
  for (const VarLayout& g : globals_) {
    const bool persistent = g.storage == Storage::PersistentGlobal;
    const std::uint32_t base = persistent ? imagegen::kGlobalPersistBase : imagegen::kGlobalBase;
    (persistent ? u.persistentGlobals : u.globals)
        .push_back(describe.declaration(g.decl->name, g.decl->type, g.access, base + g.offset));
  }
  u.globalMem = globalMemory_;
  u.globalMemPersist = persistentMemory_;
  for (const PouLayout& p : pous_) {
    imagegen::PouSpec spec;
    spec.name = p.pou->name;
    spec.kind = p.pou->kind == PouKind::Program ? 2 : p.pou->kind == PouKind::FunctionBlock ? 4 : 1;
    spec.frameSize = p.frameSize;
    for (const VarLayout& v : p.variables) {
      if (v.storage == Storage::External) continue;
      const std::uint32_t offset = v.storage == Storage::StaticBlock ? v.frameOffset : v.offset;
      if (v.storage == Storage::FrameReference || v.storage == Storage::InstanceReference ||
          (v.storage == Storage::StaticBlock && v.decl->section == VarSection::InOut)) {
        // An address: 8 bytes, not the referenced variable.
        spec.parameters.push_back(imagegen::scalar(v.decl->name, DataType::LWORD, v.size, offset, v.access));
      } else {
        spec.parameters.push_back(describe.declaration(v.decl->name, v.decl->type, v.access, offset));
      }
    }
    if (p.pou->kind == PouKind::Program) spec.staticImage = staticImage(p.pou);
    u.pous.push_back(std::move(spec));
  }
  for (const auto& action : model_->actions) u.actions.push_back({actionName(*action), {}});
  return u;
}

}  // namespace kivo::stc::layout
