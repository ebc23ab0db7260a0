#include "layout/Layout.h"

#include "layout/InitialValue.h"

#include <kivo/stc/Diagnostics.h>
#include <kivo/stc/Model.h>
#include <kivo/stc/Type.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <utility>

namespace kivo::stc::layout {

namespace {

using vm::Access;

constexpr std::uint64_t kLimit = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint32_t kAddress = 8;  // an address in a frame, static block or instance

std::uint64_t roundUp(std::uint64_t n, std::uint64_t alignment) {
  return alignment <= 1 ? n : (n + alignment - 1) / alignment * alignment;
}

bool isAggregate(const Type* t) {
  return t->kind == TypeKind::Struct || t->kind == TypeKind::Array || t->kind == TypeKind::FunctionBlock;
}

// Natural size of the elementary kinds; 0 for the others.
std::uint32_t scalarSize(TypeKind kind) {
  switch (kind) {
    case TypeKind::Bool:
    case TypeKind::SInt:
    case TypeKind::USInt:
    case TypeKind::Byte:
      return 1;
    case TypeKind::Int:
    case TypeKind::UInt:
    case TypeKind::Word:
      return 2;
    case TypeKind::DInt:
    case TypeKind::UDInt:
    case TypeKind::DWord:
    case TypeKind::Real:
      return 4;
    case TypeKind::LInt:
    case TypeKind::ULInt:
    case TypeKind::LWord:
    case TypeKind::LReal:
    case TypeKind::Time:
    case TypeKind::Date:
    case TypeKind::TimeOfDay:
      return 8;
    case TypeKind::DateAndTime:
      return 16;
    default:
      return 0;
  }
}

}  // namespace

// Computes one Layout; reports what no unit can hold.
class Builder {
public:
  Builder(const Model& model, Diagnostics& diagnostics, Layout& out)
      : model_(model), diagnostics_(diagnostics), out_(out) {}

  void run(std::uint32_t alignment) {
    out_.model_ = &model_;
    out_.alignment_ = alignment;
    for (const auto& pou : model_.pous) {
      out_.pouIndex_[pou.get()] = out_.pous_.size();
      PouLayout p;
      p.pou = pou.get();
      out_.pous_.push_back(std::move(p));
    }
    for (const auto& decl : model_.typeDecls)
      if (decl->type) typeLayout(decl->type);
    // Function block instances first: other POUs' sizes depend on them.
    for (const auto& pou : model_.pous)
      if (pou->kind == PouKind::FunctionBlock && pou->instanceType) typeLayout(pou->instanceType);
    for (PouLayout& p : out_.pous_) layOutPou(p);
    layOutGlobals();
    for (PouLayout& p : out_.pous_)
      for (VarLayout& v : p.variables) out_.variables_[v.decl] = &v;
    for (VarLayout& v : out_.globals_) out_.variables_[v.decl] = &v;
    if (!diagnostics_.hasErrors()) fillMemories();
  }

private:
  std::uint32_t capped(std::uint32_t natural) const { return std::min(natural, out_.alignment_); }

  // Reports and answers 0 when n does not fit a 32-bit size or offset.
  std::uint32_t checkedSize(std::uint64_t n, SourceRange where, const std::string& what) {
    if (n <= kLimit) return static_cast<std::uint32_t>(n);
    diagnostics_.error(where, what + " takes " + std::to_string(n) + " bytes, more than a unit can hold (4 GiB)");
    return 0;
  }

  const TypeLayout& typeLayout(const Type* t) {
    if (const auto it = out_.types_.find(t); it != out_.types_.end()) return it->second;
    TypeLayout l;
    if (const std::uint32_t n = scalarSize(t->kind); n != 0) {
      l.size = n;
      l.alignment = capped(std::min<std::uint32_t>(n, 8));
    } else {
      switch (t->kind) {
        case TypeKind::String:
        case TypeKind::WString: {
          const std::uint64_t unit = t->kind == TypeKind::WString ? 2 : 1;
          l.size = checkedSize((static_cast<std::uint64_t>(t->length) + 1) * unit, t->range, t->displayName());
          l.alignment = capped(static_cast<std::uint32_t>(unit));
          break;
        }
        case TypeKind::Enum:
        case TypeKind::Subrange:
          l = typeLayout(t->base);
          break;
        case TypeKind::Array: {
          const TypeLayout element = typeLayout(t->element);
          l.alignment = element.alignment;
          l.size = checkedSize(static_cast<std::uint64_t>(element.size) * t->elementCount(), t->range,
                               t->displayName());
          break;
        }
        case TypeKind::Struct: {
          std::uint64_t end = 0;
          for (const StructMember& m : t->members) {
            const TypeLayout member = typeLayout(m.type);
            end = roundUp(end, member.alignment);
            l.memberOffsets.push_back(static_cast<std::uint32_t>(std::min(end, kLimit)));
            l.alignment = std::max(l.alignment, member.alignment);
            end += member.size;
          }
          l.size = checkedSize(roundUp(end, l.alignment), t->range, "structure '" + t->name + "'");
          break;
        }
        case TypeKind::FunctionBlock:
          l = instanceLayout(*t->pou);
          break;
        default:
          break;  // void, literals and errors take no room
      }
    }
    return out_.types_.emplace(t, std::move(l)).first->second;
  }

  static bool inInstance(const VarDecl& v) {
    return v.section == VarSection::Input || v.section == VarSection::Output || v.section == VarSection::InOut ||
           v.section == VarSection::Var;
  }

  TypeLayout instanceLayout(const Pou& fb) {
    TypeLayout l;
    std::uint64_t end = 0;
    for (const auto& v : fb.vars) {
      if (!inInstance(*v) || !v->type) {
        l.memberOffsets.push_back(0);
        continue;
      }
      const bool reference = v->section == VarSection::InOut;
      const TypeLayout member = reference ? TypeLayout{kAddress, capped(kAddress), {}} : typeLayout(v->type);
      end = roundUp(end, member.alignment);
      l.memberOffsets.push_back(static_cast<std::uint32_t>(std::min(end, kLimit)));
      l.alignment = std::max(l.alignment, member.alignment);
      end += member.size;
    }
    l.size = checkedSize(roundUp(end, l.alignment), fb.range, "function block '" + fb.name + "'");
    return l;
  }

  Access accessOf(const Pou& pou, const VarDecl& v) const {
    const bool constant = v.constant && v.type && !isAggregate(v.type);
    switch (pou.kind) {
      case PouKind::Program:
        switch (v.section) {
          case VarSection::Output: return Access::Output;
          case VarSection::InOut: return Access::Internal;
          case VarSection::Temp: return constant ? Access::TempConstant : Access::Temp;
          default: return constant ? Access::Constant : Access::Local;
        }
      case PouKind::FunctionBlock:
        switch (v.section) {
          case VarSection::Input: return Access::Input;
          case VarSection::Output: return Access::Output;
          case VarSection::InOut: return Access::Internal;
          case VarSection::Temp: return constant ? Access::TempConstant : Access::Temp;
          default: return constant ? Access::Constant : Access::Local;
        }
      case PouKind::Function:
        switch (v.section) {
          case VarSection::Input: return Access::Input;
          case VarSection::Output: return Access::Output;
          case VarSection::InOut: return Access::InOut;
          default: return constant ? Access::TempConstant : Access::Temp;
        }
    }
    return Access::Local;
  }

  // Places n bytes of the given alignment at the end of a frame.
  static std::uint64_t place(std::uint64_t& end, std::uint32_t size, std::uint32_t alignment) {
    end = roundUp(end, alignment);
    const std::uint64_t at = end;
    end += size;
    return at;
  }

  void layOutPou(PouLayout& p) {
    const Pou& pou = *p.pou;
    std::uint64_t frame = pou.kind == PouKind::FunctionBlock ? kAddress : 0;  // the instance's address
    std::uint64_t block = 0;
    const TypeLayout* instance =
        pou.kind == PouKind::FunctionBlock && pou.instanceType ? &typeLayout(pou.instanceType) : nullptr;
    for (std::size_t i = 0; i < pou.vars.size(); ++i) {
      const VarDecl& v = *pou.vars[i];
      VarLayout l;
      l.decl = &v;
      l.access = accessOf(pou, v);
      if (v.section == VarSection::External || !v.type) {
        l.storage = Storage::External;
        p.variables.push_back(l);
        continue;
      }
      const TypeLayout& t = typeLayout(v.type);
      const bool reference = v.section == VarSection::InOut ||
                             (pou.kind == PouKind::Function && v.section == VarSection::Output);
      l.size = reference ? kAddress : t.size;
      switch (pou.kind) {
        case PouKind::Program:
          if (v.section == VarSection::Temp) {
            l.storage = Storage::Frame;
            l.offset = static_cast<std::uint32_t>(place(frame, t.size, t.alignment));
          } else {
            l.storage = Storage::StaticBlock;
            l.frameOffset = static_cast<std::uint32_t>(place(frame, kAddress, capped(kAddress)));
            l.offset = static_cast<std::uint32_t>(std::min(block, kLimit));
            block += roundUp(l.size, out_.alignment_);  // Unit::align, as the runtime reserves it
          }
          break;
        case PouKind::FunctionBlock:
          if (v.section == VarSection::Temp) {
            l.storage = Storage::Frame;
            l.offset = static_cast<std::uint32_t>(place(frame, t.size, t.alignment));
          } else {
            l.storage = reference ? Storage::InstanceReference : Storage::Instance;
            l.offset = instance ? instance->memberOffsets[i] : 0;
          }
          break;
        case PouKind::Function:
          l.storage = reference ? Storage::FrameReference : Storage::Frame;
          l.offset = static_cast<std::uint32_t>(
              place(frame, l.size, reference ? capped(kAddress) : t.alignment));
          break;
      }
      p.variables.push_back(l);
    }
    p.frameSize = checkedSize(roundUp(frame, 8), pou.range, "the frame of '" + pou.name + "'");
    p.staticBlockSize = checkedSize(block, pou.range, "the variables of '" + pou.name + "'");
  }

  void layOutGlobals() {
    std::vector<const VarDecl*> all;
    for (const auto& g : model_.globals) all.push_back(g.get());
    for (const auto& c : model_.configurations) {
      for (const auto& g : c->globals) all.push_back(g.get());
      for (const auto& r : c->resources)
        for (const auto& g : r->globals) all.push_back(g.get());
    }
    std::uint64_t global = 0;
    std::uint64_t persistent = 0;
    for (const VarDecl* g : all) {
      VarLayout l;
      l.decl = g;
      if (!g->type) continue;
      const TypeLayout& t = typeLayout(g->type);
      l.size = t.size;
      if (g->retain || g->persistent) {
        l.storage = Storage::PersistentGlobal;
        l.access = Access::GlobalPersistent;
        l.offset = static_cast<std::uint32_t>(std::min(place(persistent, t.size, t.alignment), kLimit));
      } else {
        l.storage = Storage::Global;
        l.access = g->constant && !isAggregate(g->type) ? Access::GlobalConstant : Access::Global;
        l.offset = static_cast<std::uint32_t>(std::min(place(global, t.size, t.alignment), kLimit));
      }
      out_.globals_.push_back(l);
    }
    // The two memories share the 32-bit linear address space with their bases.
    constexpr std::uint64_t kGlobalRoom = imagegen::kGlobalPersistBase - imagegen::kGlobalBase;
    constexpr std::uint64_t kPersistentRoom = kLimit - imagegen::kGlobalPersistBase + 1;
    const SourceRange where = all.empty() ? SourceRange{} : all.back()->range;
    if (global > kGlobalRoom) {
      diagnostics_.error(where, "the global variables take " + std::to_string(global) +
                                    " bytes, more than the global memory can hold");
    }
    if (persistent > kPersistentRoom) {
      diagnostics_.error(where, "the retained global variables take " + std::to_string(persistent) +
                                    " bytes, more than the persistent memory can hold");
    }
    globalSize_ = global;
    persistentSize_ = persistent;
  }

  void fillMemories() {
    const InitialValues values(out_);
    out_.globalMemory_.assign(globalSize_, 0);
    out_.persistentMemory_.assign(persistentSize_, 0);
    for (const VarLayout& g : out_.globals_) {
      imagegen::Bytes& memory = g.storage == Storage::Global ? out_.globalMemory_ : out_.persistentMemory_;
      values.write(g.decl->type, g.decl->initial, memory.data() + g.offset);
    }
    for (const PouLayout& p : out_.pous_) {
      if (p.pou->kind != PouKind::Program) continue;
      imagegen::Bytes image(p.staticBlockSize, 0);
      for (const VarLayout& v : p.variables) {
        if (v.storage == Storage::StaticBlock && v.decl->section != VarSection::InOut) {
          values.write(v.decl->type, v.decl->initial, image.data() + v.offset);
        }
      }
      out_.staticImages_[p.pou] = std::move(image);
    }
  }

  const Model& model_;
  Diagnostics& diagnostics_;
  Layout& out_;
  std::uint64_t globalSize_ = 0;
  std::uint64_t persistentSize_ = 0;
};

Layout::Layout() = default;
Layout::~Layout() = default;
Layout::Layout(Layout&&) noexcept = default;
Layout& Layout::operator=(Layout&&) noexcept = default;

const TypeLayout* Layout::type(const Type* type) const {
  const auto it = types_.find(type);
  return it == types_.end() ? nullptr : &it->second;
}

const PouLayout* Layout::pou(const Pou* pou) const {
  const auto it = pouIndex_.find(pou);
  return it == pouIndex_.end() ? nullptr : &pous_[it->second];
}

const VarLayout* Layout::variable(const VarDecl* decl) const {
  const auto it = variables_.find(decl);
  return it == variables_.end() ? nullptr : it->second;
}

const imagegen::Bytes& Layout::staticImage(const Pou* pou) const {
  static const imagegen::Bytes kNone;
  const auto it = staticImages_.find(pou);
  return it == staticImages_.end() ? kNone : it->second;
}

std::string actionName(const Action& action) {
  return (action.pou ? action.pou->name : action.ownerName) + "." + action.name;
}

Layout layOut(const Model& model, Diagnostics& diagnostics, std::uint32_t unitAlignment) {
  Layout layout;
  if (unitAlignment == 0 || (unitAlignment & (unitAlignment - 1)) != 0) {
    diagnostics.error({}, "the unit alignment " + std::to_string(unitAlignment) + " is not a power of two");
    return layout;
  }
  Builder(model, diagnostics, layout).run(unitAlignment);
  return layout;
}

}  // namespace kivo::stc::layout
