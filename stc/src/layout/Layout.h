#pragma once

// The layout pass: where every variable of a checked model lives and how
// many bytes each type takes, exactly as the loader and the runtime lay the
// memories out, and the unit description that the unit-image writer turns
// into the image.
//
// The rules (unit alignment A, 8 by default; "capped" = min(natural, A)):
//
//   sizes      BOOL, SINT, USINT, BYTE 1; INT, UINT, WORD 2; DINT, UDINT,
//              DWORD, REAL 4; LINT, ULINT, LWORD, LREAL, TIME, DATE,
//              TIME_OF_DAY 8; DATE_AND_TIME 16; STRING[n] n + 1 and
//              WSTRING[n] 2 (n + 1), the terminator included; enumerations
//              and subranges as their base type. Natural alignment is the
//              size of the scalar (8 for DATE_AND_TIME, 1 for STRING, 2 for
//              WSTRING).
//   aggregates structures and function-block instances place their members
//              in declaration order, each at its capped alignment, and round
//              their size up to their largest capped member alignment; an
//              array's elements follow each other, the stride being the
//              element's size.
//   PROGRAM    VAR_TEMP lives in the frame (access Temp), reset every cycle;
//              every other variable lives in the program's static block and
//              the frame holds its 8-byte address. Static block slots follow
//              parameter order, each Unit::align(size) bytes. Accesses: VAR
//              and VAR_INPUT Local (so that they keep their values and
//              initial values from cycle to cycle), VAR_OUTPUT Output,
//              VAR CONSTANT Constant, VAR_IN_OUT Internal (an address).
//   FUNCTION_BLOCK  the frame holds the instance's address at 0 and then
//              VAR_TEMP (Temp); the instance holds VAR_INPUT (Input),
//              VAR_OUTPUT (Output), VAR (Local, CONSTANT: Constant) and
//              VAR_IN_OUT (Internal, an 8-byte address); parameter offsets
//              are instance offsets, except for the temporaries.
//   FUNCTION   everything is in the frame: VAR_INPUT (Input), VAR and
//              VAR_TEMP (Temp, CONSTANT: TempConstant) and the result
//              (Temp, named after the function) by value, VAR_OUTPUT
//              (Output) and VAR_IN_OUT (InOut) as 8-byte addresses.
//   globals    VAR_GLOBAL in the global memory (access Global, CONSTANT:
//              GlobalConstant), RETAIN and PERSISTENT ones in the
//              persistent global memory (GlobalPersistent), each at its
//              capped alignment, in the order the model lists them; their
//              image offsets are linear addresses (base + offset).
//   constants  of a structure, array or instance keep the access of a
//              variable, so that their members stay reachable by path.
//   frames     end on a multiple of 8, so that the next frame on the stack
//              is aligned.
//   actions    are callables named "POU.ACTION".
//
// VAR_EXTERNAL takes no room: it is the global it names.

#include <kivo/imagegen/ImageWriter.h>
#include <kivo/stc/Api.h>
#include <kivo/vm/Access.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace kivo::stc {

class Diagnostics;
class Model;
struct Action;
struct Pou;
struct Type;
struct VarDecl;

namespace layout {

/// Size and alignment in bytes of a type, and for structures and function
/// block instances the offsets of their members.
struct TypeLayout {
  std::uint32_t size = 0;
  std::uint32_t alignment = 1;
  /// Structure: one per member; function block: one per entry of the POU's
  /// vars (0 for those not in the instance).
  std::vector<std::uint32_t> memberOffsets;
};

/// Where the bytes of a variable are.
enum class Storage {
  Frame,             ///< in the POU's frame, at offset
  StaticBlock,       ///< program: in its static block at offset; the frame holds the address at frameOffset
  FrameReference,    ///< function VAR_OUTPUT / VAR_IN_OUT: the frame holds the caller's variable's address at offset
  Instance,          ///< function block: in the instance at offset
  InstanceReference, ///< function block VAR_IN_OUT: the instance holds the address at offset
  Global,            ///< global memory, at offset
  PersistentGlobal,  ///< persistent global memory, at offset
  External,          ///< VAR_EXTERNAL: see the global it names
};

struct VarLayout {
  const VarDecl* decl = nullptr;
  Storage storage = Storage::Frame;
  vm::Access access = vm::Access::Local;
  std::uint32_t offset = 0;
  /// StaticBlock only: the frame's slot holding the address of the value
  /// (for a program's VAR_IN_OUT the value is itself an address).
  std::uint32_t frameOffset = 0;
  std::uint32_t size = 0;  ///< bytes of the value (8 for a reference)
};

struct PouLayout {
  const Pou* pou = nullptr;
  std::uint32_t frameSize = 0;
  std::uint32_t staticBlockSize = 0;   ///< PROGRAM
  std::uint32_t staticSectionSize = 0; ///< always 0: the compiler uses no static sections
  std::vector<VarLayout> variables;    ///< one per entry of the POU's vars, in that order
};

/// The layout of one checked model. Built by layOut; immutable afterwards
/// and independent of the model's Diagnostics.
class KIVO_STC_API Layout {
public:
  Layout();
  ~Layout();
  Layout(Layout&&) noexcept;
  Layout& operator=(Layout&&) noexcept;

  std::uint32_t unitAlignment() const { return alignment_; }

  /// Null for a type the model never lays out (void, literals, errors).
  const TypeLayout* type(const Type* type) const;
  const PouLayout* pou(const Pou* pou) const;
  /// Any variable: of a POU or global; null when unknown.
  const VarLayout* variable(const VarDecl* decl) const;

  const std::vector<PouLayout>& pous() const { return pous_; }
  const std::vector<VarLayout>& globals() const { return globals_; }

  /// The initial contents of the memories.
  const imagegen::Bytes& globalMemory() const { return globalMemory_; }
  const imagegen::Bytes& persistentMemory() const { return persistentMemory_; }
  /// PROGRAM: the static image (staticBlockSize bytes); empty for others.
  const imagegen::Bytes& staticImage(const Pou* pou) const;

  /// The description of the unit for the image writer: the named types,
  /// globals, POUs with their parameters and initial memories, actions.
  imagegen::UnitSpec unit(const std::string& name, const std::string& nativeLib, bool debug) const;

private:
  friend class Builder;

  const Model* model_ = nullptr;
  std::uint32_t alignment_ = 8;
  std::unordered_map<const Type*, TypeLayout> types_;
  std::vector<PouLayout> pous_;
  std::unordered_map<const Pou*, std::size_t> pouIndex_;
  std::vector<VarLayout> globals_;
  std::unordered_map<const VarDecl*, const VarLayout*> variables_;
  imagegen::Bytes globalMemory_;
  imagegen::Bytes persistentMemory_;
  std::unordered_map<const Pou*, imagegen::Bytes> staticImages_;
};

/// The callable name of an action in the unit and the native image.
KIVO_STC_API std::string actionName(const Action& action);

/// Lays out a model the front end checked without errors. What no unit can
/// hold (a variable or memory beyond 4 GiB, an alignment that is not a power
/// of two) is reported into diagnostics; the layout is then incomplete.
/// The model must outlive the layout.
KIVO_STC_API Layout layOut(const Model& model, Diagnostics& diagnostics, std::uint32_t unitAlignment = 8);

}  // namespace layout
}  // namespace kivo::stc
