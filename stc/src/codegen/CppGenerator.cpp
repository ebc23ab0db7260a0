#include "codegen/CppGenerator.h"

#include "codegen/Prelude.h"
#include "layout/InitialValue.h"
#include "sema/Builtins.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>

namespace kivo::stc::codegen {

namespace {

using layout::Layout;
using layout::Storage;

// ------------------------------------------------------------------ values

std::uint64_t packDate(std::int64_t days) {
  const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{days}}};
  return (std::uint64_t{static_cast<std::uint16_t>(static_cast<int>(ymd.year()))} << 16) |
         (std::uint64_t{static_cast<unsigned>(ymd.month())} << 8) | static_cast<unsigned>(ymd.day());
}

std::uint64_t packTod(std::int64_t micros) {
  const std::int64_t day = 86400000000LL;
  micros = ((micros % day) + day) % day;
  const std::int64_t ms = micros / 1000;
  return (std::uint64_t(ms / 3600000) << 32) | (std::uint64_t((ms / 60000) % 60) << 24) |
         (std::uint64_t((ms / 1000) % 60) << 16) | std::uint64_t(ms % 1000);
}

std::int64_t floorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

bool isScalar(const Type* t) {
  switch (t->kind) {
    case TypeKind::Struct:
    case TypeKind::Array:
    case TypeKind::FunctionBlock:
    case TypeKind::String:
    case TypeKind::WString: return false;
    default: return true;
  }
}

}  // namespace

namespace {

const std::set<std::string>& reservedNames() {
  static const std::set<std::string> names = {
      "alignas", "alignof", "and", "and_eq", "asm", "auto", "bitand", "bitor", "bool", "break", "case", "catch",
      "char", "char8_t", "char16_t", "char32_t", "class", "compl", "concept", "const", "consteval", "constexpr",
      "constinit", "const_cast", "continue", "co_await", "co_return", "co_yield", "decltype", "default", "delete",
      "do", "double", "dynamic_cast", "else", "enum", "explicit", "export", "extern", "false", "float", "for",
      "friend", "goto", "if", "inline", "int", "long", "mutable", "namespace", "new", "noexcept", "not", "not_eq",
      "nullptr", "operator", "or", "or_eq", "private", "protected", "public", "register", "reinterpret_cast",
      "requires", "return", "short", "signed", "sizeof", "static", "static_assert", "static_cast", "struct",
      "switch", "template", "this", "thread_local", "throw", "true", "try", "typedef", "typeid", "typename",
      "union", "unsigned", "using", "virtual", "void", "volatile", "wchar_t", "while", "xor", "xor_eq",
      // names of the generated code itself
      "c", "ctx", "self", "frame", "kv", "std", "app", "types", "globals", "pous", "names", "kivo", "main",
      "assert", "errno", "NULL", "EOF", "stdin", "stdout", "stderr"};
  return names;
}

std::string cppName(std::string_view st) {
  std::string s(st);
  if (reservedNames().count(s) || s.rfind("kv", 0) == 0 || s.find("__") != std::string::npos || (!s.empty() && s[0] == '_'))
    s = "st_" + s;
  return s;
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char ch : s) {
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += static_cast<char>(ch);
    } else if (ch < 0x20 || ch >= 0x7f || ch == '?') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", ch);
      out += buf;
    } else {
      out += static_cast<char>(ch);
    }
  }
  return out + "\"";
}

std::string intLiteral(Int128 v, bool isUnsigned) {
  if (isUnsigned) return std::to_string(static_cast<std::uint64_t>(v)) + "ULL";
  const auto s = static_cast<std::int64_t>(v);
  if (s == INT64_MIN) return "(-9223372036854775807LL - 1)";
  return "(" + std::to_string(s) + "LL)";
}

std::string realLiteral(double d, bool single) {
  if (d != d) return single ? "std::nanf(\"\")" : "std::nan(\"\")";
  if (d == 1.0 / 0.0) return single ? "HUGE_VALF" : "HUGE_VAL";
  if (d == -1.0 / 0.0) return single ? "(-HUGE_VALF)" : "(-HUGE_VAL)";
  char buf[64];
  std::snprintf(buf, sizeof buf, single ? "%.9g" : "%.17g", single ? static_cast<double>(static_cast<float>(d)) : d);
  std::string s = buf;
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  if (single) s += "f";
  return d < 0 ? "(" + s + ")" : s;
}

/// An integer constant of the C++ type ct: plain for int, braced otherwise.
std::string typedInt(Int128 v, const std::string& ct, bool isUnsigned) {
  if (ct == "std::int32_t" && v > INT32_MIN && v <= INT32_MAX) {
    return v < 0 ? "(" + std::to_string(static_cast<std::int64_t>(v)) + ")" : std::to_string(static_cast<std::int64_t>(v));
  }
  if (isUnsigned) {
    const auto u = static_cast<std::uint64_t>(v);
    return ct + "{" + std::to_string(u) + (u > 0xffffffffu ? "ULL" : "u") + "}";
  }
  const auto i = static_cast<std::int64_t>(v);
  if (i == INT64_MIN) return ct + "{-9223372036854775807LL - 1}";
  return ct + "{" + std::to_string(i) + (i > INT32_MAX || i < INT32_MIN ? "LL" : "") + "}";
}

bool isUnsignedKind(const Type* t) { return t->isUnsignedInt() || (t->isBitString() && t->kind != TypeKind::Bool); }

/// What the statement being generated belongs to.
struct Scope {
  const Pou* pou = nullptr;
  const Action* action = nullptr;
  std::string name;  ///< the POU as the debugger names it: "Main", "Main.Reset"
};

class Generator {
 public:
  Generator(const Model& m, const SourceManager& sm, const Layout& layout, const CppOptions& o)
      : m_(m), sm_(sm), layout_(layout), opt_(o) {}

  std::string run() {
    emit(prelude());
    emit("\n// ------------------------------------------------ the application\n");
    // Internal linkage: only the entry points leave the image, and the
    // optimiser may inline every POU into its callers.
    emit("namespace {\nnamespace app {\n\nusing kivo::vm::Context;\n\n");
    collectGlobals();
    emit("namespace types {\n");
    for (const auto& td : m_.typeDecls) {
      if (td->type) require(td->type);
    }
    for (const auto& p : m_.pous) {
      if (p->kind == PouKind::FunctionBlock) require(p->instanceType);
      for (const auto& v : p->vars) {
        if (v->type) require(v->type);
      }
    }
    for (const VarDecl* g : globals_) require(g->type);
    emit(types_.str());
    emit("}  // namespace types\n\n");
    emitNames();
    emitGlobals();
    emit("namespace pous {\n\n");
    for (const auto& p : m_.pous) {
      if (p->kind == PouKind::Program) emitProgramVars(*p);
    }
    for (const auto& p : m_.pous) {
      emit(signature(*p, nullptr) + ";\n");
      for (const Action* a : p->actions) emit(signature(*p, a) + ";\n");
    }
    emit("\n");
    for (const auto& p : m_.pous) {
      emitPou(*p, nullptr);
      for (const Action* a : p->actions) emitPou(*p, a);
    }
    emit("}  // namespace pous\n}  // namespace app\n}  // namespace\n\n");
    for (const auto& p : m_.pous) {
      if (p->kind == PouKind::Program) emitEntry(*p);
    }
    return out_;
  }

 private:
  // ------------------------------------------------------------ output
  void emit(std::string_view s) {
    out_ += s;
    for (char ch : s) lines_ += ch == '\n';
  }
  void lineBack() { emit("#line " + std::to_string(lines_ + 2) + " " + quote(opt_.fileName) + "\n"); }
  std::string indent() const { return std::string(2 * depth_, ' '); }
  void stmtLine(std::string_view s) { emit(indent() + std::string(s) + "\n"); }

  std::uint32_t lineOf(SourceRange r) const { return sm_.lineColumn(r.begin).line; }
  const std::string& fileOf(SourceRange r) const { return sm_.file(r.begin.file).name(); }

  // ------------------------------------------------------------- types
  std::string cppType(const Type* t) {
    switch (t->kind) {
      case TypeKind::Bool: return "bool";
      case TypeKind::SInt: return "std::int8_t";
      case TypeKind::Int: return "std::int16_t";
      case TypeKind::DInt: return "std::int32_t";
      case TypeKind::LInt: return "std::int64_t";
      case TypeKind::USInt:
      case TypeKind::Byte: return "std::uint8_t";
      case TypeKind::UInt:
      case TypeKind::Word: return "std::uint16_t";
      case TypeKind::UDInt:
      case TypeKind::DWord: return "std::uint32_t";
      case TypeKind::ULInt:
      case TypeKind::LWord: return "std::uint64_t";
      case TypeKind::Real: return "float";
      case TypeKind::LReal: return "double";
      case TypeKind::Time: return "std::int64_t";
      case TypeKind::Date:
      case TypeKind::TimeOfDay: return "std::uint64_t";
      case TypeKind::DateAndTime: return "kv::DT";
      case TypeKind::String: return "kv::String<" + std::to_string(t->length) + ">";
      case TypeKind::WString: return "kv::WString<" + std::to_string(t->length) + ">";
      case TypeKind::Enum: return t->base ? cppType(t->base) : "std::int16_t";
      case TypeKind::Subrange: return cppType(t->base);
      case TypeKind::Array: return "kv::Array<" + cppType(t->element) + ", " + std::to_string(t->elementCount()) + ">";
      case TypeKind::Struct: return "types::" + structName(t);
      case TypeKind::FunctionBlock: return "types::" + cppName(t->pou->name);
      case TypeKind::IntLiteral: return "std::int64_t";
      case TypeKind::RealLiteral: return "double";
      case TypeKind::Void: return "void";
      default: throw std::invalid_argument("type " + t->displayName() + " cannot be generated");
    }
  }

  std::string structName(const Type* t) {
    auto it = structNames_.find(t);
    if (it != structNames_.end()) return it->second;
    std::string n = t->name.empty() ? "Struct" + std::to_string(structNames_.size() + 1) : cppName(t->name);
    return structNames_[t] = n;
  }

  void require(const Type* t) {
    if (!t || !required_.insert(t).second) return;
    switch (t->kind) {
      case TypeKind::Array: require(t->element); return;
      case TypeKind::Struct: {
        for (const StructMember& m : t->members) require(m.type);
        const std::string n = structName(t);
        types_ << "struct " << n << " {\n";
        for (const StructMember& m : t->members) types_ << "  " << cppType(m.type) << " " << cppName(m.name) << ";\n";
        types_ << "};\n";
        for (std::size_t i = 0; i < t->members.size(); ++i) {
          types_ << "static_assert(offsetof(" << n << ", " << cppName(t->members[i].name)
                 << ") == " << layout_.type(t)->memberOffsets.at(i) << ");\n";
        }
        sizeAssert(n, t);
        return;
      }
      case TypeKind::FunctionBlock: {
        const Pou& fb = *t->pou;
        for (const auto& v : fb.vars) {
          if (inInstance(*v)) require(v->type);
        }
        const std::string n = cppName(fb.name);
        types_ << "/// The instance memory of function block " << fb.name << ".\n";
        types_ << "struct " << n << " {\n";
        for (const auto& v : fb.vars) {
          if (!inInstance(*v)) continue;
          types_ << "  " << cppType(v->type) << (v->section == VarSection::InOut ? "* " : " ") << cppName(v->name)
                 << ";  // " << sectionKeyword(v->section) << "\n";
        }
        types_ << "};\n";
        for (const auto& v : fb.vars) {
          if (!inInstance(*v)) continue;
          types_ << "static_assert(offsetof(" << n << ", " << cppName(v->name) << ") == " << layout_.variable(v.get())->offset
                 << ");\n";
        }
        sizeAssert(n, t);
        return;
      }
      default: return;
    }
  }

  bool inInstance(const VarDecl& v) const {
    const layout::VarLayout* l = layout_.variable(&v);
    return l && (l->storage == Storage::Instance || l->storage == Storage::InstanceReference);
  }

  // C++ gives an empty structure one byte; the unit gives it none.
  void sizeAssert(const std::string& n, const Type* t) {
    if (layout_.type(t)->size != 0) types_ << "static_assert(sizeof(" << n << ") == " << layout_.type(t)->size << ");\n";
    types_ << "\n";
  }

  // ----------------------------------------------------------- globals
  void collectGlobals() {
    for (const auto& g : m_.globals) globals_.push_back(g.get());
    for (const auto& c : m_.configurations) {
      for (const auto& g : c->globals) globals_.push_back(g.get());
      for (const auto& r : c->resources) {
        for (const auto& g : r->globals) globals_.push_back(g.get());
      }
    }
  }

 private:
  void emitGlobals() {
    if (globals_.empty()) return;
    emit("// Globals, in the global and the persistent global memory; use them only\n"
         "// while the unit's global lock is held.\n");
    emit("namespace globals {\n");
    for (const VarDecl* g : globals_) {
      const layout::VarLayout& l = *layout_.variable(g);
      const bool retained = l.storage == Storage::PersistentGlobal;
      emit("inline " + cppType(g->type) + "& " + cppName(g->name) + "(Context& c) { return kv::at<" + cppType(g->type) +
           ">(c." + (retained ? "globalPersist" : "global") + "(), " + std::to_string(l.offset) + "); }\n");
    }
    emit("}  // namespace globals\n\n");
  }

  void emitNames() {
    emit("// The POUs as calls need them: the name the runtime and the debugger know\n"
         "// (also as the text the runtime's call operations take, made once), the\n"
         "// frame's size on the stack, the static section's size.\nnamespace names {\n");
    for (const auto& p : m_.pous) {
      const std::string frame = std::to_string(layout_.pou(p.get())->frameSize);
      emitName(cppName(p->name), p->name, frame);
      const std::string actionFrame = p->kind == PouKind::FunctionBlock ? "8" : "0";
      for (const Action* a : p->actions) emitName(cppName(p->name) + "_" + cppName(a->name), layout::actionName(*a), actionFrame);
    }
    emit("}  // namespace names\n\n");
  }
  void emitName(const std::string& id, const std::string& text, const std::string& frame) {
    emit("inline const std::string kvText_" + id + "{" + quote(text) + "};\n");
    emit("inline constexpr kv::Pou " + id + "{" + quote(text) + ", " + frame + ", 0, &kvText_" + id + "};\n");
  }

  // -------------------------------------------------------------- POUs
  bool storedInProgram(const VarDecl& v) const {
    const layout::VarLayout* l = layout_.variable(&v);
    return l && l->storage == Storage::StaticBlock;
  }

  void emitProgramVars(const Pou& p) {
    emit("/// The variables of program " + p.name + " in its static block.\n");
    emit("struct " + cppName(p.name) + "_Vars {\n");
    for (const auto& v : p.vars) {
      if (storedInProgram(*v)) emit("  " + cppType(v->type) + "& " + cppName(v->name) + ";\n");
    }
    emit("};\n\n");
  }

  std::string signature(const Pou& p, const Action* a) {
    const std::string n = cppName(p.name) + (a ? "_" + cppName(a->name) : "");
    switch (p.kind) {
      case PouKind::Program: return "void " + n + "(Context& c, " + cppName(p.name) + "_Vars& self)";
      case PouKind::FunctionBlock: return "void " + n + "(Context& c, types::" + cppName(p.name) + "& self)";
      case PouKind::Function: {
        std::string s = cppType(p.returnType) + " " + n + "(Context& c";
        for (const auto& v : p.vars) {
          if (v->section == VarSection::Input) s += ", " + cppType(v->type) + " " + cppName(v->name);
          else if (v->section == VarSection::InOut || v->section == VarSection::Output)
            s += ", " + cppType(v->type) + "& " + cppName(v->name);
        }
        return s + ")";
      }
    }
    return {};
  }

  void emitPou(const Pou& p, const Action* a) {
    scope_ = {&p, a, a ? p.name + "." + a->name : p.name};
    counter_ = 0;
    const SourceRange where = a ? a->range : p.range;
    emit("// " + std::string(p.kind == PouKind::Program ? "PROGRAM " : p.kind == PouKind::Function ? "FUNCTION " : "FUNCTION_BLOCK ") +
         scope_.name + ", " + fileOf(where) + " line " + std::to_string(lineOf(where)) + "\n");
    const bool restrictedBody = takesRestrictedVariables(p, a);
    if (restrictedBody) {
      emit(restrictedSignature(p) + " {\n  " + cppName(p.name) + "_Vars self{");
      bool first = true;
      for (const auto& v : p.vars) {
        if (!storedInProgram(*v)) continue;
        emit(std::string(first ? "" : ", ") + "kvR_" + cppName(v->name));
        first = false;
      }
      emit("};\n");
    } else {
      emit(signature(p, a) + " {\n");
    }
    depth_ = 1;
    // Locals that live only for the call: temporaries, and a function's variables.
    for (const auto& v : p.vars) {
      const bool local = v->section == VarSection::Temp ||
                         (p.kind == PouKind::Function && (v->section == VarSection::Var || v.get() == p.result));
      if (!a && local) declareLocal(*v);
      if (!a && p.kind == PouKind::Function && v->section == VarSection::Output) {
        stmtLine(cppName(v->name) + " = " + initialValue(*v->type, v->initial) + ";");
      }
    }
    if (a) {
      for (const auto& v : p.vars) {
        if (v->section == VarSection::Temp) declareLocal(*v);
      }
    }
    if (p.kind == PouKind::Function && !a && !p.result && p.returnType->kind != TypeKind::Void) {
      throw std::invalid_argument("function " + p.name + " has no result variable");
    }
    const StmtList& body = a ? a->body : p.body;
    for (const StmtPtr& s : body) statement(*s);
    depth_ = 0;
    lineBack();
    if (p.kind == PouKind::Function && !a && p.result) emit("  return " + cppName(p.result->name) + ";\n");
    emit("}\n\n");
    if (restrictedBody) emitRestrictedEntry(p);
  }

  /// Without line reports nothing but the program's own code touches its
  /// variables while it runs (the host writes them between cycles, under
  /// the cycle lock), and no two of them share storage: the body takes
  /// each one as a reference of its own, so that the compiler may keep
  /// them in registers across loops instead of reloading them after every
  /// store. With line reports a stop may change them, so there it does not.
  bool takesRestrictedVariables(const Pou& p, const Action* a) const {
    if (opt_.debug || a || p.kind != PouKind::Program) return false;
    return std::any_of(p.vars.begin(), p.vars.end(), [&](const auto& v) { return storedInProgram(*v); });
  }
  std::string restrictedSignature(const Pou& p) {
    std::string s = "__attribute__((always_inline)) inline void " + cppName(p.name) + "_Body(Context& c";
    for (const auto& v : p.vars)
      if (storedInProgram(*v)) s += ", " + cppType(v->type) + "& __restrict kvR_" + cppName(v->name);
    return s + ")";
  }
  void emitRestrictedEntry(const Pou& p) {
    emit("void " + cppName(p.name) + "(Context& c, " + cppName(p.name) + "_Vars& self) {\n  " + cppName(p.name) +
         "_Body(c");
    for (const auto& v : p.vars)
      if (storedInProgram(*v)) emit(", self." + cppName(v->name));
    emit(");\n}\n\n");
  }

  void declareLocal(const VarDecl& v) {
    stmtLine(cppType(v.type) + " " + cppName(v.name) + " = " + initialValue(*v.type, v.initial) + ";");
  }

  /// A C++ expression of the initial value; aggregates come from their bytes.
  std::string initialValue(const Type& t, const Value& v) {
    if (isScalar(&t)) {
      const Value& value = v.isNone() ? t.initial : v;
      if (value.isNone()) return cppType(&t) + "{}";
      return constant(value, &t);
    }
    std::vector<unsigned char> bytes(layout_.type(&t)->size, 0);
    layout::InitialValues(layout_).write(&t, v, bytes.data());
    if (std::all_of(bytes.begin(), bytes.end(), [](unsigned char b) { return b == 0; })) return cppType(&t) + "{}";
    std::string arr;
    for (unsigned char b : bytes) arr += std::to_string(b) + ",";
    return "[] { " + cppType(&t) + " v; static const unsigned char init[] = {" + arr +
           "}; std::memcpy(static_cast<void*>(&v), init, sizeof v); return v; }()";
  }

  void emitEntry(const Pou& p) {
    emit("// The entry point of program " + p.name + ": its frame holds the addresses of its\n"
         "// variables in the static block, one 8-byte slot each.\n");
    emit("KIVO_PROGRAM(" + p.name + ") {\n  kivo::vm::Context& c = *ctx;\n  kv::cycleTicks() = c.getSystemTicks();\n");
    emit("  app::pous::" + cppName(p.name) + "_Vars self{");
    std::size_t slot = 0;
    bool first = true;
    for (const auto& v : p.vars) {
      if (!storedInProgram(*v)) continue;
      emit(std::string(first ? "\n" : ",\n") + "      kv::slot<" + cppTypeQualified(v->type) + ">(frame, " +
           std::to_string(layout_.variable(v.get())->frameOffset) + ")");
      first = false;
      ++slot;
    }
    emit("};\n");
    if (slot == 0) emit("  (void)frame;\n");
    emit("  app::pous::" + cppName(p.name) + "(c, self);\n}\n\n");
  }
  std::string cppTypeQualified(const Type* t) {
    std::string s = cppType(t);
    for (std::size_t at = s.find("types::"); at != std::string::npos; at = s.find("types::", at + 12)) {
      s.insert(at, "app::");
    }
    return s;
  }

  // -------------------------------------------------------- statements
  std::string site() const { return "kv::Site{" + quote(scope_.name) + ", " + std::to_string(line_) + "}"; }

  void statement(const Stmt& s) {
    line_ = static_cast<int>(lineOf(s.range));
    if (s.kind != StmtKind::Empty) {
      emit("#line " + std::to_string(line_) + " " + quote(fileOf(s.range)) + "\n");
      if (opt_.debug) stmtLine("kv::line(c, " + std::to_string(line_) + ");");
    }
    switch (s.kind) {
      case StmtKind::Assign: assign(*s.as<AssignStmt>()); break;
      case StmtKind::Call: {
        const auto& call = *static_cast<const CallStmt&>(s).call->as<CallExpr>();
        callStatement(call);
        break;
      }
      case StmtKind::If: {
        const auto& st = static_cast<const IfStmt&>(s);
        for (std::size_t i = 0; i < st.branches.size(); ++i) {
          stmtLine(std::string(i == 0 ? "if (" : "} else if (") + condition(*st.branches[i].condition) + ") {");
          block(st.branches[i].body);
        }
        if (!st.elseBody.empty()) {
          stmtLine("} else {");
          block(st.elseBody);
        }
        stmtLine("}");
        break;
      }
      case StmtKind::Case: caseStatement(static_cast<const CaseStmt&>(s)); break;
      case StmtKind::For: forStatement(static_cast<const ForStmt&>(s)); break;
      case StmtKind::While: {
        const auto& st = static_cast<const WhileStmt&>(s);
        stmtLine("while (" + condition(*st.condition) + ") {");
        block(st.body);
        stmtLine("}");
        break;
      }
      case StmtKind::Repeat: {
        const auto& st = static_cast<const RepeatStmt&>(s);
        stmtLine("do {");
        block(st.body);
        const int l = line_;
        line_ = static_cast<int>(lineOf(st.condition->range));
        stmtLine("} while (!(" + condition(*st.condition) + "));");
        line_ = l;
        break;
      }
      case StmtKind::Exit: stmtLine("break;"); break;
      case StmtKind::Continue: stmtLine("continue;"); break;
      case StmtKind::Return:
        if (scope_.pou->kind == PouKind::Function && !scope_.action && scope_.pou->result) {
          stmtLine("return " + cppName(scope_.pou->result->name) + ";");
        } else {
          stmtLine("return;");
        }
        break;
      case StmtKind::Empty: break;
    }
  }

  void block(const StmtList& body) {
    ++depth_;
    for (const StmtPtr& s : body) statement(*s);
    --depth_;
  }

  /// A condition, read under the global lock when it reads globals.
  std::string condition(const Expr& e) {
    if (readsGlobals(e) && !hasCall(e)) {
      locked_ = true;
      std::string code = expr(e, m_.types.elementary(TypeKind::Bool));
      locked_ = false;
      return "[&] { kv::GlobalLock lock(c); return " + code + "; }()";
    }
    return expr(e, m_.types.elementary(TypeKind::Bool));
  }

  void assign(const AssignStmt& s) {
    const Type* target = s.target->type;
    const bool globalTarget = readsGlobals(*s.target);
    const bool globalAny = globalTarget || readsGlobals(*s.value);
    const bool lockWhole = globalAny && !hasCall(*s.value) && !hasCall(*s.target);
    if (lockWhole) {
      locked_ = true;
      stmtLine("{");
      ++depth_;
      stmtLine("kv::GlobalLock lock(c);");
      stmtLine(store(*s.target, *s.value));
      --depth_;
      stmtLine("}");
      locked_ = false;
      return;
    }
    if (globalTarget) {
      const std::string v = "kvValue" + std::to_string(++counter_);
      stmtLine("{");
      ++depth_;
      stmtLine("const auto " + v + " = " + valueFor(*s.value, target, true) + ";");
      // The target's place first: its indices may call POUs that lock.
      const std::string place = "kvPlace" + std::to_string(counter_);
      stmtLine("auto* const " + place + " = &" + lvalue(*s.target) + ";");
      stmtLine("kv::GlobalLock lock(c);");
      stmtLine(storeCode("(*" + place + ")", target, v));
      --depth_;
      stmtLine("}");
      return;
    }
    stmtLine(store(*s.target, *s.value));
  }

  /// The value as it is stored into a target of type t.
  std::string valueFor(const Expr& value, const Type* t, bool kept = false) {
    if (t->isString() && !kept) return expr(value, t);
    if (t->isString()) return "std::" + std::string(t->kind == TypeKind::WString ? "u16string" : "string") + "(kv::view(" + expr(value, t) + "))";
    return expr(value, t);
  }

  std::string store(const Expr& target, const Expr& value) {
    const std::string lv = lvalue(target);
    // s := CONCAT(s, ...) appends in place.
    if (const auto* call = value.as<CallExpr>(); call && target.type->isString() && call->callKind == CallKind::Builtin &&
                                                 call->builtin->op == BuiltinOp::Concat && call->args.size() >= 2 &&
                                                 call->args[0].position == 0 && call->args[0].value->type == target.type &&
                                                 !call->args[0].value->constant && !hasCall(*call->args[0].value) &&
                                                 lvalueOrEmpty(*call->args[0].value) == lv) {
      std::string s = "kv::append(" + lv;
      for (std::size_t i = 1; i < call->args.size(); ++i) {
        const Expr* part = nullptr;
        for (const CallArg& a : call->args) {
          if (a.position == i) part = a.value.get();
        }
        if (!part) return storeCode(lv, target.type, valueFor(value, target.type), &value);
        s += ", kv::view(" + expr(*part, part->type) + ")";
      }
      return s + ");";
    }
    return storeCode(lv, target.type, valueFor(value, target.type), &value);
  }
  std::string lvalueOrEmpty(const Expr& e) {
    if (e.kind != ExprKind::Name && e.kind != ExprKind::Member && e.kind != ExprKind::Index) return {};
    if (const auto* n = e.as<NameExpr>(); n && !n->variable) return {};
    return lvalue(e);
  }

  std::string storeCode(const std::string& lv, const Type* t, const std::string& v, const Expr* value = nullptr) {
    if (t->isString()) return "kv::assign(" + lv + ", kv::view(" + v + "));";
    if (t->kind == TypeKind::Subrange) {
      const bool provable = value && value->constant && value->constant->integer >= t->lower &&
                            value->constant->integer <= t->upper;
      if (!provable) {
        const std::string ct = cppType(t);
        return lv + " = kv::subrange<" + ct + ">(" + v + ", static_cast<" + ct + ">(" + intLiteral(t->lower, false) +
               "), static_cast<" + ct + ">(" + intLiteral(t->upper, false) + "), " + site() + ");";
      }
    }
    return lv + " = " + v + ";";
  }

  void caseStatement(const CaseStmt& s) {
    const std::string sel = "kvSelector" + std::to_string(++counter_);
    const Type* st = s.selector->type->kind == TypeKind::Enum ? s.selector->type : s.selector->type->arithmetic();
    stmtLine("{");
    ++depth_;
    stmtLine("const " + cppType(st) + " " + sel + " = " + exprLockedValue(*s.selector, st) + ";");
    const bool uns = isUnsignedKind(st->kind == TypeKind::Enum && st->base ? st->base : st);
    bool first = true;
    for (const CaseClause& clause : s.clauses) {
      std::string test;
      for (const CaseLabel& l : clause.labels) {
        if (!test.empty()) test += " || ";
        const std::string lo = "static_cast<" + cppType(st) + ">(" + intLiteral(l.lowValue, uns) + ")";
        if (l.lowValue == l.highValue) {
          test += sel + " == " + lo;
        } else {
          const std::string hi = "static_cast<" + cppType(st) + ">(" + intLiteral(l.highValue, uns) + ")";
          test += "(" + sel + " >= " + lo + " && " + sel + " <= " + hi + ")";
        }
      }
      if (test.empty()) test = "false";
      stmtLine(std::string(first ? "if (" : "} else if (") + test + ") {");
      first = false;
      block(clause.body);
    }
    if (!s.elseBody.empty()) {
      stmtLine(first ? "{" : "} else {");
      first = false;
      block(s.elseBody);
    }
    if (!first) stmtLine("}");
    --depth_;
    stmtLine("}");
  }

  /// An expression's value; read under the lock when it reads globals.
  std::string exprLockedValue(const Expr& e, const Type* t) {
    if (readsGlobals(e) && !hasCall(e)) {
      locked_ = true;
      std::string code = expr(e, t);
      locked_ = false;
      return "[&] { kv::GlobalLock lock(c); return " + code + "; }()";
    }
    return expr(e, t);
  }

  void forStatement(const ForStmt& s) {
    const Type* vt = s.variable->type->arithmetic();
    const std::string ct = cppType(vt);
    const std::string n = std::to_string(++counter_);
    const std::string var = lvalue(*s.variable);
    stmtLine("{");
    ++depth_;
    stmtLine("const " + ct + " kvEnd" + n + " = " + exprLockedValue(*s.to, vt) + ";");
    stmtLine("const " + ct + " kvStep" + n + " = " + (s.by ? exprLockedValue(*s.by, vt) : ct + "{1}") + ";");
    const std::string up = vt->isUnsignedInt() || vt->isBitString() ? "true" : "kvStep" + n + " >= 0";
    if (readsGlobals(*s.variable)) {
      // A global control variable is counted in a local and handed over
      // under the global lock, which the body may need for itself; the
      // step takes back what the body left in it, so EXIT and CONTINUE
      // behave as with a local one.
      const std::string i = "kvI" + std::to_string(++counter_);
      const std::string store = "{ kv::GlobalLock lock(c); " + var + " = " + i + "; }";
      stmtLine(ct + " " + i + " = " + exprLockedValue(*s.from, vt) + ";");
      stmtLine(store);
      stmtLine("for (bool kvMore" + n + " = (" + up + " ? " + i + " <= kvEnd" + n + " : " + i + " >= kvEnd" + n +
               "); kvMore" + n + "; kvMore" + n + " = [&] { { kv::GlobalLock lock(c); " + i + " = " + var +
               "; } const bool more = kv::next<" + ct + ">(" + i + ", kvStep" + n + ", kvEnd" + n + "); " + store +
               " return more; }()) {");
      block(s.body);
      stmtLine("}");
      --depth_;
      stmtLine("}");
      return;
    }
    stmtLine("for (bool kvMore" + n + " = ((" + var + " = " + exprLockedValue(*s.from, vt) + "), (" + up + " ? " + var +
             " <= kvEnd" + n + " : " + var + " >= kvEnd" + n + ")); kvMore" + n + "; kvMore" + n + " = kv::next<" + ct +
             ">(" + var + ", kvStep" + n + ", kvEnd" + n + ")) {");
    block(s.body);
    stmtLine("}");
    --depth_;
    stmtLine("}");
  }

  // ------------------------------------------------------------- calls
  void callStatement(const CallExpr& call) {
    switch (call.callKind) {
      case CallKind::FunctionBlock: fbCall(call); return;
      case CallKind::Action: actionCall(call); return;
      case CallKind::Function: {
        std::string code = functionCall(call);
        stmtLine(code + ";");
        return;
      }
      case CallKind::Builtin: stmtLine(builtinCall(call) + ";"); return;
      default: throw std::invalid_argument("a call of program " + (call.pou ? call.pou->name : std::string("?")) +
                                           " from a POU is not supported; give the program a task");
    }
  }

  std::string bracket(const std::string& calleeId) {
    return "kv::Call call(c, app::names::" + calleeId + ", app::names::" + callerId() + ", " + std::to_string(line_) +
           ", " + (opt_.debug ? "true" : "false") + ", kivo::native::returnsExplicitly);";
  }
  std::string callerId() const {
    return cppName(scope_.pou->name) + (scope_.action ? "_" + cppName(scope_.action->name) : "");
  }

  void fbCall(const CallExpr& call) {
    const Pou& fb = *call.pou;
    const std::string inst = "kvInstance" + std::to_string(++counter_);
    stmtLine("{");
    ++depth_;
    // A global instance runs on a copy taken and put back under the lock, so
    // that its body may take the lock for the globals it uses.
    const bool global = readsGlobals(*call.callee);
    if (global) {
      stmtLine("auto " + inst + " = kv::locked(c, " + lvalue(*call.callee) + ");");
    } else {
      stmtLine("auto& " + inst + " = " + lvalue(*call.callee) + ";");
    }
    std::vector<std::string> after;
    if (global) after.push_back("{ kv::GlobalLock lock(c); " + lvalue(*call.callee) + " = " + inst + "; }");
    for (const CallArg& a : call.args) {
      if (!a.parameter || !a.value) continue;
      const std::string member = inst + "." + cppName(a.parameter->name);
      if (a.output) {
        std::string v = member;
        if (a.negated) v = "!" + v;
        const bool g = readsGlobals(*a.value);
        locked_ = g;
        const std::string target = lvalue(*a.value);
        locked_ = false;
        const std::string s = storeCode(target, a.value->type, convertCode(v, a.parameter->type, a.value->type));
        after.push_back(g ? "{ kv::GlobalLock lock(c); " + s + " }" : s);
      } else if (a.parameter->section == VarSection::InOut) {
        stmtLine(member + " = &" + lvalue(*a.value) + ";");
      } else {
        stmtLine(storeCode(member, a.parameter->type, valueFor(*a.value, a.parameter->type), a.value.get()));
      }
    }
    if (opt_.debug) {
      stmtLine("{");
      ++depth_;
      stmtLine(bracket(cppName(fb.name)));
      stmtLine("kv::setInstance(call, &" + inst + ");");
      stmtLine("app::pous::" + cppName(fb.name) + "(c, " + inst + ");");
      stmtLine("call.returned();");
      --depth_;
      stmtLine("}");
    } else {
      // Without the debugger nothing reads the call's frame: a plain call.
      stmtLine("app::pous::" + cppName(fb.name) + "(c, " + inst + ");");
    }
    for (const std::string& s : after) stmtLine(s);
    --depth_;
    stmtLine("}");
  }

  void actionCall(const CallExpr& call) {
    const Action& a = *call.action;
    const Pou& owner = *a.pou;
    const std::string id = cppName(owner.name) + "_" + cppName(a.name);
    if (const auto* member = call.callee->as<MemberExpr>()) {
      const std::string inst = "kvInstance" + std::to_string(++counter_);
      stmtLine("{");
      ++depth_;
      const bool global = readsGlobals(*member->base);
      stmtLine((global ? "auto " + inst + " = kv::locked(c, " + lvalue(*member->base) + ");"
                       : "auto& " + inst + " = " + lvalue(*member->base) + ";"));
      if (opt_.debug) {
        stmtLine(bracket(id));
        stmtLine("kv::setInstance(call, &" + inst + ");");
      }
      stmtLine("app::pous::" + id + "(c, " + inst + ");");
      if (opt_.debug) stmtLine("call.returned();");
      if (global) stmtLine("{ kv::GlobalLock lock(c); " + lvalue(*member->base) + " = " + inst + "; }");
      --depth_;
      stmtLine("}");
      return;
    }
    stmtLine("{");
    ++depth_;
    if (opt_.debug) stmtLine(bracket(id));
    stmtLine("app::pous::" + id + "(c, self);");
    if (opt_.debug) stmtLine("call.returned();");
    --depth_;
    stmtLine("}");
  }

  /// A function call as an expression of the function's result type.
  std::string functionCall(const CallExpr& call) {
    const Pou& f = *call.pou;
    std::string args = "c";
    std::string pre, post;
    for (const auto& v : f.vars) {
      if (v->section != VarSection::Input && v->section != VarSection::InOut && v->section != VarSection::Output) continue;
      const CallArg* given = nullptr;
      for (const CallArg& a : call.args) {
        if (a.parameter == v.get()) given = &a;
      }
      if (v->section == VarSection::Input) {
        if (!given || !given->value) {
          args += ", " + initialValue(*v->type, v->initial);
        } else if (v->type->isString()) {
          args += ", kv::" + std::string(v->type->kind == TypeKind::WString ? "wstr" : "str") + "<" +
                  std::to_string(v->type->length) + ">(kv::view(" + expr(*given->value, v->type) + "))";
        } else {
          args += ", " + expr(*given->value, v->type);
        }
      } else if (v->section == VarSection::InOut) {
        if (!given || !given->value) throw std::invalid_argument("VAR_IN_OUT " + v->name + " of " + f.name + " is not given");
        args += ", " + lvalue(*given->value);
      } else {
        const std::string tmp = "kvOut" + std::to_string(++counter_);
        pre += cppType(v->type) + " " + tmp + "{}; ";
        args += ", " + tmp;
        if (given && given->value) {
          std::string val = given->negated ? "!" + tmp : tmp;
          const bool g = readsGlobals(*given->value);
          const bool was = locked_;
          locked_ = g || was;
          std::string s = storeCode(lvalue(*given->value), given->value->type, convertCode(val, v->type, given->value->type));
          locked_ = was;
          post += g && !was ? "{ kv::GlobalLock lock(c); " + s + " } " : s + " ";
        }
      }
    }
    const std::string callCode = "app::pous::" + cppName(f.name) + "(" + args + ")";
    const bool isVoid = f.returnType->kind == TypeKind::Void;
    if (!opt_.debug && pre.empty()) return callCode;
    std::string body = pre;
    if (opt_.debug) body += bracket(cppName(f.name)) + " ";
    const std::string returned = opt_.debug ? "call.returned(); " : "";
    if (isVoid) body += callCode + "; " + returned + post;
    else body += "auto result = " + callCode + "; " + returned + post + "return result;";
    return "[&] { " + body + " }()";
  }

  std::string builtinCall(const CallExpr& call) {
    const BuiltinFunction& f = *call.builtin;
    std::vector<const Expr*> args;
    for (const CallArg& a : call.args) {
      if (a.position >= args.size()) args.resize(a.position + 1, nullptr);
      args[a.position] = a.value.get();
    }
    const Type* result = call.type;
    switch (f.op) {
      case BuiltinOp::Message:
        return "c.message(" + expr(*args[0], m_.types.elementary(TypeKind::DInt)) + ", std::string(kv::view(" +
               expr(*args[1], args[1]->type) + ")))";
      case BuiltinOp::Ticks: return "c.getSystemTicks()";
      case BuiltinOp::CycleTicks: return "kv::cycleTicks()";
      case BuiltinOp::Concat: {
        const bool wide = result->kind == TypeKind::WString;
        std::string s = std::string(wide ? "kv::wconcat<" : "kv::concat<") + std::to_string(result->length) + ">(";
        for (std::size_t i = 0; i < args.size(); ++i) s += (i ? ", " : "") + std::string("kv::view(") + expr(*args[i], args[i]->type) + ")";
        return s + ")";
      }
      case BuiltinOp::Min:
      case BuiltinOp::Max: {
        const std::string t = valueType(result);
        std::string s = valueOf(*args[0], result);
        for (std::size_t i = 1; i < args.size(); ++i) {
          const std::string b = valueOf(*args[i], result);
          s = "[](" + t + " a, " + t + " b) { return " + (f.op == BuiltinOp::Min ? "b < a" : "a < b") + " ? b : a; }(" +
              s + ", " + b + ")";
        }
        return s;
      }
      case BuiltinOp::ToString: {
        const Type* from = args[0]->type->arithmetic();
        const std::string v = expr(*args[0], m_.types.elementary(f.inputs[0].concrete));
        std::string text;
        if (const int code = literalCode(from->kind)) text = "kv::literalText(" + std::to_string(code) + ", " + v + ")";
        else if (from->isBool()) text = "std::string_view(" + v + " ? \"TRUE\" : \"FALSE\")";
        else if (from->isReal() || f.inputs[0].concrete == TypeKind::Real || f.inputs[0].concrete == TypeKind::LReal)
          text = "kv::realText(c, " + v + ")";
        else text = "kv::intText(c, " + v + ")";
        return result->kind == TypeKind::WString ? "kv::widen(" + text + ")" : text;
      }
      case BuiltinOp::Now:
        return "[&] { kv::DT r{}; c.fileTime2DtInst(static_cast<std::uint64_t>(c.getSystemTime1960()), "
               "reinterpret_cast<unsigned char*>(&r)); return r; }()";
      case BuiltinOp::Math: {
        const Type* t = result->arithmetic();
        const std::string a = expr(*args[0], t);
        if (f.name == "ABS") return "kv::absolute<" + cppType(t) + ">(" + a + ")";
        static const std::map<std::string, std::string> kMath = {
            {"SQRT", "sqrt"}, {"LN", "log"}, {"LOG", "log10"}, {"EXP", "exp"},   {"SIN", "sin"},   {"COS", "cos"},
            {"TAN", "tan"},   {"ASIN", "asin"}, {"ACOS", "acos"}, {"ATAN", "atan"}, {"ATAN2", "atan2"}};
        std::string call = "std::" + kMath.at(f.name) + "(" + a;
        if (args.size() > 1) call += ", " + expr(*args[1], t);
        return "static_cast<" + cppType(t) + ">(" + call + "))";
      }
      case BuiltinOp::Move: return expr(*args[0], result);
      case BuiltinOp::Shift: {
        const Type* t = result->arithmetic();
        std::string fn = f.name;
        for (char& ch : fn) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return "kv::" + fn + "<" + cppType(t) + ">(" + expr(*args[0], t) + ", " + expr(*args[1], args[1]->type) + ")";
      }
      case BuiltinOp::Sel: {
        const std::string g = expr(*args[0], m_.types.elementary(TypeKind::Bool));
        return "(" + g + " ? " + valueOf(*args[2], result) + " : " + valueOf(*args[1], result) + ")";
      }
      case BuiltinOp::Limit:
        return "kv::limit<" + valueType(result) + ">(" + valueOf(*args[0], result) + ", " + valueOf(*args[1], result) +
               ", " + valueOf(*args[2], result) + ")";
      case BuiltinOp::Mux: {
        std::string s = "kv::mux<" + valueType(result) + ">(" + expr(*args[0], args[0]->type) + ", " + site();
        for (std::size_t i = 1; i < args.size(); ++i) s += ", " + valueOf(*args[i], result);
        return s + ")";
      }
      case BuiltinOp::Trunc: {
        const Type* from = m_.types.elementary(f.inputs[0].concrete == TypeKind::Error ? TypeKind::LReal : f.inputs[0].concrete);
        if (f.inputs[0].typeClass != TypeClass::Concrete) from = args[0]->type->isLiteral() ? m_.types.elementary(TypeKind::LReal) : args[0]->type;
        return "kv::trunc<" + cppType(result->arithmetic()) + ">(" + expr(*args[0], from) + ")";
      }
      case BuiltinOp::Text: {
        const auto text = [&](std::size_t i) { return "kv::view(" + expr(*args[i], args[i]->type) + ")"; };
        const auto count = [&](std::size_t i) {
          return "static_cast<std::int64_t>(" + expr(*args[i], args[i]->type) + ")";
        };
        const std::string& n = f.name;
        if (n == "LEN") return "kv::length(" + text(0) + ")";
        if (n == "FIND") return "kv::find(" + text(0) + ", " + text(1) + ")";
        if (n == "LEFT") return "kv::left(" + text(0) + ", " + count(1) + ", " + site() + ")";
        if (n == "RIGHT") return "kv::right(" + text(0) + ", " + count(1) + ", " + site() + ")";
        if (n == "MID") return "kv::mid(" + text(0) + ", " + count(1) + ", " + count(2) + ", " + site() + ")";
        if (n == "INSERT") return "kv::insert(" + text(0) + ", " + text(1) + ", " + count(2) + ", " + site() + ")";
        if (n == "DELETE") return "kv::remove(" + text(0) + ", " + count(1) + ", " + count(2) + ", " + site() + ")";
        if (n == "REPLACE")
          return "kv::replace(" + text(0) + ", " + text(1) + ", " + count(2) + ", " + count(3) + ", " + site() + ")";
        break;
      }
      case BuiltinOp::FromString: {
        const Type* t = result->arithmetic();
        if (const int code = literalCode(t->kind)) {
          return "kv::parseLiteral<" + cppType(t) + ">(kv::view(" + expr(*args[0], args[0]->type) + "), " +
                 std::to_string(code) + ", " + quote(article(t->displayName())) + ", " + site() + ")";
        }
        return "kv::parse<" + cppType(t) + ">(c, kv::view(" + expr(*args[0], args[0]->type) + "), " +
               quote(article(t->displayName())) + ", " + site() + ")";
      }
      case BuiltinOp::ToBcd: {
        const Type* from = args[0]->type->isLiteral() ? m_.types.elementary(TypeKind::ULInt) : args[0]->type->arithmetic();
        return "kv::toBcd<" + cppType(result->arithmetic()) + ">(" + expr(*args[0], from) + ", " + site() + ")";
      }
      case BuiltinOp::FromBcd: {
        const Type* from = m_.types.elementary(f.inputs[0].concrete);
        return "kv::fromBcd<" + cppType(result->arithmetic()) + ">(" + expr(*args[0], from) + ", " + site() + ")";
      }
      case BuiltinOp::TimeToNumber: {
        const Type* t = result->arithmetic();
        const std::string a = expr(*args[0], m_.types.elementary(TypeKind::Time));
        if (t->isReal()) return "static_cast<" + cppType(t) + ">(static_cast<double>(" + a + ") / 1000.0)";
        return "static_cast<" + cppType(t) + ">(" + a + " / 1000)";
      }
      case BuiltinOp::NumberToTime: {
        const Type* from = m_.types.elementary(f.inputs[0].concrete);
        const std::string a = expr(*args[0], from);
        if (from->isReal()) return "kv::round<std::int64_t>(static_cast<double>(" + a + ") * 1000.0)";
        return "kv::mul<std::int64_t>(static_cast<std::int64_t>(" + a + "), 1000)";
      }
      case BuiltinOp::DtToNumber: {
        const Type* t = result->arithmetic();
        std::string dt = expr(*args[0], args[0]->type);
        if (f.inputs[0].concrete == TypeKind::Date) dt = "kv::DT{0, " + dt + "}";
        return "kv::secondsSince1970<" + cppType(t) + ">(c, " + dt + ")";
      }
      case BuiltinOp::NumberToDate: {
        const Type* from = m_.types.elementary(f.inputs[0].concrete);
        const std::string a = expr(*args[0], from);
        const TypeKind to = result->arithmetic()->kind;
        if (to == TypeKind::TimeOfDay) return "kv::todFromMs(c, " + a + ", " + site() + ")";
        if (to == TypeKind::Date) return "kv::dtFromSeconds(c, " + a + ", \"DATE\", " + site() + ").date";
        return "kv::dtFromSeconds(c, " + a + ", \"DT\", " + site() + ")";
      }
      case BuiltinOp::TodToNumber:
        return "kv::msOfDay<" + cppType(result->arithmetic()) + ">(c, " +
               expr(*args[0], m_.types.elementary(TypeKind::TimeOfDay)) + ")";
      case BuiltinOp::TextToText:
        if (result->kind == TypeKind::WString) return "kv::widen(kv::view(" + expr(*args[0], args[0]->type) + "))";
        return "kv::narrow(kv::view(" + expr(*args[0], args[0]->type) + "), " + site() + ")";
      case BuiltinOp::DateOf: return "(" + expr(*args[0], args[0]->type) + ").date";
      case BuiltinOp::TodOf: return "(" + expr(*args[0], args[0]->type) + ").tod";
      case BuiltinOp::ConcatDateTod:
        return "kv::DT{" + expr(*args[1], args[1]->type) + ", " + expr(*args[0], args[0]->type) + "}";
      default: break;
    }
    // Operators written as functions: ADD(a, b, c), X_TO_Y(v) ...
    if (f.op == BuiltinOp::Convert) {
      return convertCode(expr(*args[0], m_.types.elementary(f.inputs[0].concrete)), m_.types.elementary(f.inputs[0].concrete), result);
    }
    if (f.op >= BuiltinOp::Gt && f.op <= BuiltinOp::Ne && args.size() > 2) {
      // Chained comparison: GT(a, b, c) is a > b AND b > c, each input read once.
      const Type* t = operandOf(f, 0, nullptr);
      std::string s = "[&] { ";
      for (std::size_t i = 0; i < args.size(); ++i) {
        s += "const auto kvIn" + std::to_string(i) + " = " + valueOf(*args[i], args[i]->type) + "; ";
      }
      s += "return ";
      for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        s += (i ? " && " : "") + binaryCode(f, "kvIn" + std::to_string(i), "kvIn" + std::to_string(i + 1), t, result);
      }
      return s + "; }()";
    }
    std::string s = expr(*args[0], operandOf(f, 0, result));
    for (std::size_t i = 1; i < args.size(); ++i) {
      s = binaryCode(f, s, expr(*args[i], operandOf(f, i, result)), operandOf(f, 0, result), result);
    }
    if (args.size() == 1) return unaryCode(f, s, result);
    return s;
  }

  /// The C++ type selection functions compute in: texts as std::string.
  std::string valueType(const Type* t) {
    if (t->kind == TypeKind::String) return "std::string";
    if (t->kind == TypeKind::WString) return "std::u16string";
    return cppType(t->kind == TypeKind::Enum ? t : t->arithmetic());
  }
  std::string valueOf(const Expr& e, const Type* t) {
    if (t->isString()) return valueType(t) + "(kv::view(" + expr(e, e.type) + "))";
    return expr(e, t);
  }
  /// The runtime's data type code of the types converted through their IEC literals; 0 for the others.
  static int literalCode(TypeKind k) {
    switch (k) {
      case TypeKind::Time: return 24;
      case TypeKind::Date: return 25;
      case TypeKind::TimeOfDay: return 26;
      case TypeKind::DateAndTime: return 27;
      default: return 0;
    }
  }
  static std::string article(const std::string& name) {
    return (std::string("AEIOU").find(name.front()) != std::string::npos ? "an " : "a ") + name;
  }

  const Type* operandOf(const BuiltinFunction& f, std::size_t i, const Type* fallback) {
    const BuiltinParam& p = f.inputs[std::min(i, f.inputs.size() - 1)];
    if (p.typeClass == TypeClass::Concrete) return m_.types.elementary(p.concrete);
    return fallback;
  }

  // ------------------------------------------------------- expressions
  /// Whether an expression reads or writes global memory.
  bool readsGlobals(const Expr& e) const {
    switch (e.kind) {
      case ExprKind::Name: {
        const auto& n = static_cast<const NameExpr&>(e);
        return n.variable && !e.constant && globalOf(*n.variable);
      }
      case ExprKind::Member: return readsGlobals(*static_cast<const MemberExpr&>(e).base);
      case ExprKind::Index: {
        const auto& x = static_cast<const IndexExpr&>(e);
        if (readsGlobals(*x.base)) return true;
        for (const auto& i : x.indices) {
          if (readsGlobals(*i)) return true;
        }
        return false;
      }
      case ExprKind::Unary: return readsGlobals(*static_cast<const UnaryExpr&>(e).operand);
      case ExprKind::Binary: {
        const auto& b = static_cast<const BinaryExpr&>(e);
        return readsGlobals(*b.lhs) || readsGlobals(*b.rhs);
      }
      case ExprKind::Call: {
        const auto& c = static_cast<const CallExpr&>(e);
        for (const CallArg& a : c.args) {
          if (a.value && readsGlobals(*a.value)) return true;
        }
        return false;
      }
      default: return false;
    }
  }

  bool hasCall(const Expr& e) const {
    switch (e.kind) {
      case ExprKind::Member: return hasCall(*static_cast<const MemberExpr&>(e).base);
      case ExprKind::Index: {
        const auto& x = static_cast<const IndexExpr&>(e);
        if (hasCall(*x.base)) return true;
        for (const auto& i : x.indices) {
          if (hasCall(*i)) return true;
        }
        return false;
      }
      case ExprKind::Unary: return hasCall(*static_cast<const UnaryExpr&>(e).operand);
      case ExprKind::Binary: {
        const auto& b = static_cast<const BinaryExpr&>(e);
        return hasCall(*b.lhs) || hasCall(*b.rhs);
      }
      case ExprKind::Call: {
        const auto& c = static_cast<const CallExpr&>(e);
        if (c.callKind != CallKind::Builtin) return true;
        for (const CallArg& a : c.args) {
          if (a.value && hasCall(*a.value)) return true;
        }
        return false;
      }
      default: return false;
    }
  }

  static const VarDecl* globalOf(const VarDecl& v) {
    if (v.section == VarSection::External) return v.global;
    if (v.section == VarSection::Global) return &v;
    return nullptr;
  }

  /// The C++ lvalue of a variable, member or element.
  std::string lvalue(const Expr& e) {
    switch (e.kind) {
      case ExprKind::Name: {
        const auto& n = static_cast<const NameExpr&>(e);
        if (!n.variable) throw std::invalid_argument("'" + n.name + "' is not a variable");
        return variable(*n.variable);
      }
      case ExprKind::Member: {
        const auto& m = static_cast<const MemberExpr&>(e);
        std::string base = lvalue(*m.base);
        if (m.instanceMember && m.instanceMember->section == VarSection::InOut) {
          return "(*" + base + "." + cppName(m.instanceMember->name) + ")";
        }
        // The member as declared: names are case-insensitive, C++ names are not.
        if (m.structMember) return base + "." + cppName(m.structMember->name);
        if (m.instanceMember) return base + "." + cppName(m.instanceMember->name);
        return base + "." + cppName(m.member);
      }
      case ExprKind::Index: {
        const auto& x = static_cast<const IndexExpr&>(e);
        const Type* arr = x.base->type;
        std::string pos;
        std::uint64_t stride = 1;
        for (std::size_t k = arr->dimensions.size(); k-- > 0;) {
          const ArrayDimension& d = arr->dimensions[k];
          const Expr& ix = *x.indices[k];
          std::string term;
          if (ix.constant && ix.constant->integer >= d.lower && ix.constant->integer <= d.upper) {
            term = std::to_string(static_cast<std::int64_t>(ix.constant->integer) - d.lower);
          } else {
            const Type* it = ix.type->isLiteral() ? m_.types.elementary(TypeKind::LInt) : ix.type->arithmetic();
            const Type* want = it->kind == TypeKind::Enum ? it : it;
            term = "kv::arrayIndex(" + expr(ix, want) + ", " + std::to_string(d.lower) + ", " + std::to_string(d.upper) +
                   ", " + site() + ")";
          }
          if (stride != 1) term = term + " * " + std::to_string(stride);
          pos = pos.empty() ? term : term + " + " + pos;
          stride *= d.count();
        }
        return lvalue(*x.base) + ".e[" + pos + "]";
      }
      default: throw std::invalid_argument("expression is not a variable");
    }
  }

  std::string variable(const VarDecl& v) {
    if (const VarDecl* g = globalOf(v)) return "app::globals::" + cppName(g->name) + "(c)";
    const Pou* owner = v.pou;
    const std::string n = cppName(v.name);
    if (!owner) throw std::invalid_argument("variable " + v.name + " belongs to no POU");
    if (v.section == VarSection::Temp) return n;
    switch (owner->kind) {
      case PouKind::Program: return "self." + n;
      case PouKind::FunctionBlock: return v.section == VarSection::InOut ? "(*self." + n + ")" : "self." + n;
      case PouKind::Function: return n;
    }
    return n;
  }

  /// The C++ of e as a value of type want (null: e's own type).
  std::string expr(const Expr& e, const Type* want) {
    const Type* own = e.type;
    if (!want) want = own;
    if (e.constant && (isScalar(want) || want->isString())) {
      return constant(*e.constant, want->kind == TypeKind::Void ? own : want);
    }
    std::string code = raw(e);
    return convertCode(code, own, want);
  }

  std::string raw(const Expr& e) {
    switch (e.kind) {
      case ExprKind::Literal:
      case ExprKind::Error: {
        if (e.constant) return constant(*e.constant, e.type);
        throw std::invalid_argument("a literal without a value");
      }
      case ExprKind::Name: {
        const auto& n = static_cast<const NameExpr&>(e);
        if (n.enumerator) return constant(Value::integral(n.enumerator->value), e.type);
        [[fallthrough]];
      }
      case ExprKind::Member:
      case ExprKind::Index: {
        std::string lv = lvalue(e);
        if (!locked_ && readsGlobals(e)) return "kv::locked(c, " + lv + ")";
        return lv;
      }
      case ExprKind::Unary: {
        const auto& u = static_cast<const UnaryExpr&>(e);
        if (u.op == UnaryOp::Plus) return expr(*u.operand, e.type);
        return unaryCode(*u.builtin, expr(*u.operand, e.type), e.type);
      }
      case ExprKind::Binary: {
        const auto& b = static_cast<const BinaryExpr&>(e);
        const Type* lt = operandOf(*b.builtin, 0, b.operandType);
        const Type* rt = operandOf(*b.builtin, 1, b.operandType);
        if (b.builtin->op == BuiltinOp::Expt) {
          lt = e.type;
          rt = b.rhs->type->isLiteral() ? m_.types.elementary(TypeKind::LReal) : b.rhs->type;
        }
        return binaryCode(*b.builtin, expr(*b.lhs, lt), expr(*b.rhs, rt), b.operandType, e.type);
      }
      case ExprKind::Call: {
        const auto& c = static_cast<const CallExpr&>(e);
        if (c.callKind == CallKind::Function) return functionCall(c);
        if (c.callKind == CallKind::Builtin) return builtinCall(c);
        throw std::invalid_argument("only functions answer a value");
      }
    }
    return {};
  }

  std::string unaryCode(const BuiltinFunction& f, const std::string& a, const Type* t) {
    const Type* at = t->arithmetic();
    if (f.op == BuiltinOp::Not) {
      if (at->isBool()) return "(!" + a + ")";
      return "kv::shiftNot<" + cppType(at) + ">(" + a + ")";
    }
    if (f.op == BuiltinOp::Negate) {
      if (at->isReal()) return "(-" + a + ")";
      return "kv::neg<" + cppType(at) + ">(" + a + ")";
    }
    throw std::invalid_argument("unary " + f.name + " cannot be generated");
  }

  std::string binaryCode(const BuiltinFunction& f, const std::string& a, const std::string& b, const Type* operand,
                         const Type* result) {
    const Type* ot = operand ? operand->arithmetic() : result->arithmetic();
    const std::string ct = cppType(ot->kind == TypeKind::Enum ? ot : ot);
    const std::string& n = f.name;
    switch (f.op) {
      case BuiltinOp::Add:
        if (n == "ADD_TOD_TIME") return "kv::addTod(c, " + a + ", " + b + ")";
        if (n == "ADD_DT_TIME") return "kv::addDt(c, " + a + ", " + b + ")";
        if (ot->isReal()) return "(" + a + " + " + b + ")";
        return "kv::add<" + cppType(result->arithmetic()) + ">(" + a + ", " + b + ")";
      case BuiltinOp::Sub:
        if (n == "SUB_DATE_DATE") return "kv::subDate(c, " + a + ", " + b + ")";
        if (n == "SUB_TOD_TIME") return "kv::subTod(c, " + a + ", " + b + ")";
        if (n == "SUB_TOD_TOD") return "kv::subTodTod(c, " + a + ", " + b + ")";
        if (n == "SUB_DT_TIME") return "kv::subDt(c, " + a + ", " + b + ")";
        if (n == "SUB_DT_DT") return "kv::subDtDt(c, " + a + ", " + b + ")";
        if (ot->isReal()) return "(" + a + " - " + b + ")";
        return "kv::sub<" + cppType(result->arithmetic()) + ">(" + a + ", " + b + ")";
      case BuiltinOp::Mul:
        if (n == "MUL_TIME") return "kv::round<std::int64_t>(static_cast<double>(" + a + ") * " + b + ")";
        if (ot->isReal()) return "(" + a + " * " + b + ")";
        return "kv::mul<" + cppType(result->arithmetic()) + ">(" + a + ", " + b + ")";
      case BuiltinOp::Div:
        if (n == "DIV_TIME") return "[&](std::int64_t t, auto d) { if constexpr (std::is_floating_point_v<decltype(d)>) return kv::round<std::int64_t>(static_cast<double>(t) / d); else return kv::divide<std::int64_t>(t, static_cast<std::int64_t>(d), " + site() + "); }(" + a + ", " + b + ")";
        if (ot->isReal()) return "(" + a + " / " + b + ")";
        return "kv::divide<" + cppType(result->arithmetic()) + ">(" + a + ", " + b + ", " + site() + ")";
      case BuiltinOp::Mod: return "kv::modulo<" + cppType(result->arithmetic()) + ">(" + a + ", " + b + ", " + site() + ")";
      case BuiltinOp::Expt: return "static_cast<" + cppType(result->arithmetic()) + ">(std::pow(" + a + ", " + b + "))";
      case BuiltinOp::And:
        if (ot->isBool()) return "(" + a + " && " + b + ")";
        return "static_cast<" + ct + ">(" + a + " & " + b + ")";
      case BuiltinOp::Or:
        if (ot->isBool()) return "(" + a + " || " + b + ")";
        return "static_cast<" + ct + ">(" + a + " | " + b + ")";
      case BuiltinOp::Xor:
        if (ot->isBool()) return "(" + a + " != " + b + ")";
        return "static_cast<" + ct + ">(" + a + " ^ " + b + ")";
      case BuiltinOp::Gt: return compare(a, ">", b, ot);
      case BuiltinOp::Ge: return compare(a, ">=", b, ot);
      case BuiltinOp::Eq: return compare(a, "==", b, ot);
      case BuiltinOp::Le: return compare(a, "<=", b, ot);
      case BuiltinOp::Lt: return compare(a, "<", b, ot);
      case BuiltinOp::Ne: return compare(a, "!=", b, ot);
      default: break;
    }
    throw std::invalid_argument("operator " + f.name + " cannot be generated");
  }

  std::string compare(const std::string& a, const char* op, const std::string& b, const Type* t) {
    if (t->isString()) return "(kv::view(" + a + ") " + op + " kv::view(" + b + "))";
    return "(" + a + " " + op + " " + b + ")";
  }

  /// Converts code of type from into type to (implicit widening and the X_TO_Y conversions).
  std::string convertCode(const std::string& code, const Type* from, const Type* to) {
    if (!from || !to || from == to) return code;
    if (to->isString() || from->isString()) return code;  // texts are copied through views
    if (!isScalar(to) || !isScalar(from)) return code;
    const Type* f = from->kind == TypeKind::Enum ? from : from->arithmetic();
    const Type* t = to->kind == TypeKind::Enum ? to : to->arithmetic();
    const std::string ft = cppType(f), tt = cppType(t);
    if (t->isBool() && !f->isBool()) return "(" + code + " != 0)";
    if (ft == tt) return code;
    if ((f->isReal() || f->kind == TypeKind::RealLiteral) && !(t->isReal() || t->kind == TypeKind::RealLiteral))
      return "kv::round<" + tt + ">(" + code + ")";
    return "static_cast<" + tt + ">(" + code + ")";
  }

  std::string constant(const Value& v, const Type* t) {
    const Type* at = t->kind == TypeKind::Enum ? (t->base ? t->base : m_.types.elementary(TypeKind::Int)) : t->arithmetic();
    switch (v.kind) {
      case Value::Kind::Bool:
        if (at->isBool()) return v.integer ? "true" : "false";
        return "static_cast<" + cppType(at) + ">(" + std::string(v.integer ? "1" : "0") + ")";
      case Value::Kind::Integer:
        if (at->isReal() || at->kind == TypeKind::RealLiteral) return realLiteral(static_cast<double>(v.integer), at->kind == TypeKind::Real);
        if (at->isBool()) return v.integer ? "true" : "false";
        return typedInt(v.integer, cppType(at), isUnsignedKind(at) || v.integer > INT64_MAX);
      case Value::Kind::Real:
        if (!(at->isReal() || at->kind == TypeKind::RealLiteral)) return "kv::round<" + cppType(at) + ">(" + realLiteral(v.real, false) + ")";
        return realLiteral(v.real, at->kind == TypeKind::Real);
      case Value::Kind::String: return "std::string_view(" + quote(v.text) + ", " + std::to_string(v.text.size()) + ")";
      case Value::Kind::WString: {
        std::string s = "std::u16string_view(u\"";
        for (char16_t ch : v.wtext) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(ch));
          if (ch >= 0x20 && ch < 0x7f && ch != '"' && ch != '\\' && ch != '?') s += static_cast<char>(ch);
          else if (ch >= 0xd800 && ch <= 0xdfff) throw std::invalid_argument("WSTRING literal with a lone surrogate");
          else s += buf;
        }
        return s + "\", " + std::to_string(v.wtext.size()) + ")";
      }
      case Value::Kind::Time: return typedInt(v.integer, "std::int64_t", false);
      case Value::Kind::Date: return typedInt(packDate(v.asInt()), "std::uint64_t", true);
      case Value::Kind::TimeOfDay: return typedInt(packTod(v.asInt()), "std::uint64_t", true);
      case Value::Kind::DateAndTime: {
        const std::int64_t micros = v.asInt();
        const std::int64_t days = floorDiv(micros, 86400000000LL);
        return "kv::DT{" + intLiteral(packTod(micros - days * 86400000000LL), true) + ", " +
               intLiteral(packDate(days), true) + "}";
      }
      default: break;
    }
    return cppType(t) + "{}";
  }

  const Model& m_;
  const SourceManager& sm_;
  const Layout& layout_;
  CppOptions opt_;
  std::string out_;
  std::size_t lines_ = 0;
  int depth_ = 0;
  int line_ = 0;
  int counter_ = 0;
  bool locked_ = false;
  Scope scope_;
  std::ostringstream types_;
  std::set<const Type*> required_;
  std::map<const Type*, std::string> structNames_;
  std::vector<const VarDecl*> globals_;
};

}  // namespace

std::string generateCpp(const Model& model, const SourceManager& sources, const Layout& layout, const CppOptions& options) {
  return Generator(model, sources, layout, options).run();
}

}  // namespace kivo::stc::codegen
