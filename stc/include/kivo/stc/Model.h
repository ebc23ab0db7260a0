#pragma once

/// The program model: the syntax tree of every source file of a compilation,
/// with each name resolved, each expression typed and each constant and
/// initial value evaluated by the front end. The parser builds the tree with
/// source ranges; semantic analysis fills in the fields marked "(checked)".
/// A Model owns all of its nodes and types and is immutable once the front end
/// has returned it; it refers to no SourceManager or other compilation.

#include <kivo/stc/Api.h>
#include <kivo/stc/SourceManager.h>
#include <kivo/stc/Type.h>
#include <kivo/stc/Value.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::stc {

struct BuiltinFunction;
class BuiltinRegistry;
struct Configuration;
struct Resource;
struct Pou;
struct Action;
struct VarDecl;
struct TypeSyntax;
struct Initializer;

// ---------------------------------------------------------------- expressions

enum class ExprKind { Literal, Name, Member, Index, Unary, Binary, Call, Error };
enum class UnaryOp { Negate, Plus, Not };
enum class BinaryOp { Power, Mul, Div, Mod, Add, Sub, Lt, Gt, Le, Ge, Eq, Ne, And, Xor, Or };

KIVO_STC_API std::string_view operatorSpelling(BinaryOp op);

struct Expr {
  explicit Expr(ExprKind k) : kind(k) {}
  virtual ~Expr() = default;
  Expr(const Expr&) = delete;
  Expr& operator=(const Expr&) = delete;

  ExprKind kind;
  SourceRange range;
  const Type* type = nullptr;     ///< (checked) never null after checking
  std::optional<Value> constant;  ///< (checked) the folded value of a constant expression

  template <class T> T* as() { return T::kKind == kind ? static_cast<T*>(this) : nullptr; }
  template <class T> const T* as() const { return T::kKind == kind ? static_cast<const T*>(this) : nullptr; }
};
using ExprPtr = std::unique_ptr<Expr>;

struct LiteralExpr : Expr {
  static constexpr ExprKind kKind = ExprKind::Literal;
  LiteralExpr() : Expr(kKind) {}
  Value value;            ///< as written; (checked) converted to the literal's type
  const Type* written = nullptr;  ///< the lexer's type for typed time literals, strings, booleans
  std::string prefix;     ///< the type name before '#' (INT#5, Color#Red); empty if none
  SourceRange prefixRange;
  std::string enumerator; ///< for Type#Name literals
};

struct NameExpr : Expr {
  static constexpr ExprKind kKind = ExprKind::Name;
  NameExpr() : Expr(kKind) {}
  std::string name;
  // (checked) what the name denotes; exactly one is set
  const VarDecl* variable = nullptr;
  const Enumerator* enumerator = nullptr;  ///< with `type` the enumeration
  const Pou* pou = nullptr;                ///< a function or program named as callee
  const Action* action = nullptr;          ///< an action of the current POU as callee
  const BuiltinFunction* builtin = nullptr;///< a built-in function as callee
};

struct MemberExpr : Expr {
  static constexpr ExprKind kKind = ExprKind::Member;
  MemberExpr() : Expr(kKind) {}
  ExprPtr base;
  std::string member;
  SourceRange memberRange;
  // (checked)
  const StructMember* structMember = nullptr;  ///< member of a structure
  std::size_t memberIndex = 0;
  const VarDecl* instanceMember = nullptr;     ///< input/output of a function-block instance
  const Action* action = nullptr;              ///< action of a function-block instance as callee
};

struct IndexExpr : Expr {
  static constexpr ExprKind kKind = ExprKind::Index;
  IndexExpr() : Expr(kKind) {}
  ExprPtr base;
  std::vector<ExprPtr> indices;
};

struct UnaryExpr : Expr {
  static constexpr ExprKind kKind = ExprKind::Unary;
  UnaryExpr() : Expr(kKind) {}
  UnaryOp op = UnaryOp::Negate;
  ExprPtr operand;
  const BuiltinFunction* builtin = nullptr;  ///< (checked) the operator's typing
};

struct BinaryExpr : Expr {
  static constexpr ExprKind kKind = ExprKind::Binary;
  BinaryExpr() : Expr(kKind) {}
  BinaryOp op = BinaryOp::Add;
  ExprPtr lhs;
  ExprPtr rhs;
  const BuiltinFunction* builtin = nullptr;  ///< (checked) the operator's typing
  const Type* operandType = nullptr;         ///< (checked) both operands are converted to it
};

struct CallArg {
  std::string name;  ///< empty for a positional argument
  SourceRange nameRange;
  bool output = false;  ///< `name => variable`
  bool negated = false; ///< `NOT name => variable`
  ExprPtr value;
  const VarDecl* parameter = nullptr;  ///< (checked) for calls of POUs
  std::size_t position = 0;            ///< (checked) parameter index for built-ins
};

enum class CallKind { Unresolved, Function, FunctionBlock, Program, Action, Builtin };

struct CallExpr : Expr {
  static constexpr ExprKind kKind = ExprKind::Call;
  CallExpr() : Expr(kKind) {}
  ExprPtr callee;
  std::vector<CallArg> args;
  // (checked)
  CallKind callKind = CallKind::Unresolved;
  const Pou* pou = nullptr;            ///< the function, function block type or program
  const Action* action = nullptr;
  const BuiltinFunction* builtin = nullptr;
};

struct ErrorExpr : Expr {
  static constexpr ExprKind kKind = ExprKind::Error;
  ErrorExpr() : Expr(kKind) {}
};

// ----------------------------------------------------------------- statements

enum class StmtKind { Assign, Call, If, Case, For, While, Repeat, Exit, Continue, Return, Empty };

struct Stmt {
  explicit Stmt(StmtKind k) : kind(k) {}
  virtual ~Stmt() = default;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  StmtKind kind;
  SourceRange range;
  template <class T> T* as() { return T::kKind == kind ? static_cast<T*>(this) : nullptr; }
  template <class T> const T* as() const { return T::kKind == kind ? static_cast<const T*>(this) : nullptr; }
};
using StmtPtr = std::unique_ptr<Stmt>;
using StmtList = std::vector<StmtPtr>;

struct AssignStmt : Stmt {
  static constexpr StmtKind kKind = StmtKind::Assign;
  AssignStmt() : Stmt(kKind) {}
  ExprPtr target;
  ExprPtr value;
};

struct CallStmt : Stmt {
  static constexpr StmtKind kKind = StmtKind::Call;
  CallStmt() : Stmt(kKind) {}
  ExprPtr call;  ///< a CallExpr
};

struct IfStmt : Stmt {
  static constexpr StmtKind kKind = StmtKind::If;
  IfStmt() : Stmt(kKind) {}
  struct Branch {
    ExprPtr condition;
    StmtList body;
  };
  std::vector<Branch> branches;  ///< IF, then each ELSIF
  StmtList elseBody;
};

struct CaseLabel {
  ExprPtr low;
  ExprPtr high;  ///< null unless the label is a range low..high
  Int128 lowValue = 0;   ///< (checked)
  Int128 highValue = 0;  ///< (checked) equals lowValue for a single value
};

struct CaseClause {
  std::vector<CaseLabel> labels;
  StmtList body;
};

struct CaseStmt : Stmt {
  static constexpr StmtKind kKind = StmtKind::Case;
  CaseStmt() : Stmt(kKind) {}
  ExprPtr selector;
  std::vector<CaseClause> clauses;
  StmtList elseBody;
};

struct ForStmt : Stmt {
  static constexpr StmtKind kKind = StmtKind::For;
  ForStmt() : Stmt(kKind) {}
  ExprPtr variable;
  ExprPtr from;
  ExprPtr to;
  ExprPtr by;  ///< null: 1
  StmtList body;
};

struct WhileStmt : Stmt {
  static constexpr StmtKind kKind = StmtKind::While;
  WhileStmt() : Stmt(kKind) {}
  ExprPtr condition;
  StmtList body;
};

struct RepeatStmt : Stmt {
  static constexpr StmtKind kKind = StmtKind::Repeat;
  RepeatStmt() : Stmt(kKind) {}
  StmtList body;
  ExprPtr condition;
};

struct SimpleStmt : Stmt {
  explicit SimpleStmt(StmtKind k) : Stmt(k) {}  ///< Exit, Continue, Return, Empty
};

// --------------------------------------------------------------- declarations

/// How a type was written; resolved by the checker into `resolved`.
struct TypeSyntax {
  enum class Kind { Named, String, Array, Subrange, Enum, Struct };
  Kind kind = Kind::Named;
  SourceRange range;
  std::string name;   ///< Named; Subrange and Enum: the base type name (may be empty for Enum)
  SourceRange nameRange;
  bool wide = false;  ///< WSTRING
  ExprPtr length;     ///< String: null for the default length
  struct Bounds {
    ExprPtr lower;
    ExprPtr upper;
  };
  std::vector<Bounds> dimensions;  ///< Array; Subrange holds one
  std::unique_ptr<TypeSyntax> element;  ///< Array
  struct EnumItem {
    std::string name;
    SourceRange range;
    ExprPtr value;  ///< null: previous value + 1
  };
  std::vector<EnumItem> enumerators;
  std::vector<std::unique_ptr<VarDecl>> members;  ///< Struct
  const Type* resolved = nullptr;  ///< (checked)
};

/// An initial value as written: an expression, `[a, n(b)]` or `(m := v)`.
struct Initializer {
  enum class Kind { Expression, Array, Struct };
  Kind kind = Kind::Expression;
  SourceRange range;
  ExprPtr expr;
  struct Item {
    std::unique_ptr<Initializer> value;  ///< null for `n()`
    ExprPtr repeat;                      ///< null: once
  };
  std::vector<Item> items;
  struct MemberInit {
    std::string name;
    SourceRange nameRange;
    std::unique_ptr<Initializer> value;
  };
  std::vector<MemberInit> members;
};

enum class VarSection { Var, Input, Output, InOut, Temp, Global, External, Result };

KIVO_STC_API std::string_view sectionKeyword(VarSection section);

/// A direct location `%IX0.0`, `%QW3`, `%MD10`.
struct Location {
  char area = 'I';   ///< I, Q or M
  char size = 'X';   ///< X, B, W, D, L; X also when no size letter was written
  std::vector<std::uint64_t> address;
  std::string text;  ///< as written, without AT
  SourceRange range;
};

struct VarDecl {
  std::string name;
  SourceRange range;  ///< the name
  VarSection section = VarSection::Var;
  bool constant = false;
  bool retain = false;
  bool persistent = false;
  std::optional<Location> location;
  std::shared_ptr<TypeSyntax> typeSyntax;     ///< shared by `a, b : T`
  std::shared_ptr<Initializer> initializer;   ///< shared by `a, b : T := v`
  const Pou* pou = nullptr;                   ///< the POU declaring it; null for globals
  const Configuration* configuration = nullptr;
  const Resource* resource = nullptr;
  // (checked)
  const Type* type = nullptr;
  Value initial;                        ///< None: the type's default
  const VarDecl* global = nullptr;      ///< the global a VAR_EXTERNAL refers to
};
using VarDeclPtr = std::unique_ptr<VarDecl>;

struct TypeDecl {
  std::string name;
  SourceRange range;
  std::unique_ptr<TypeSyntax> syntax;
  std::shared_ptr<Initializer> initializer;
  // (checked)
  const Type* type = nullptr;
  Value initial;
};

enum class PouKind { Program, FunctionBlock, Function };

struct Action {
  std::string name;
  SourceRange range;
  std::string ownerName;  ///< the POU, for `ACTION Pou.Name` written outside it
  SourceRange ownerRange;
  StmtList body;
  const Pou* pou = nullptr;  ///< (checked)
};

struct Pou {
  PouKind kind = PouKind::Program;
  std::string name;
  SourceRange range;     ///< the name
  std::uint32_t file = 0;
  std::unique_ptr<TypeSyntax> returnSyntax;  ///< FUNCTION only; null for none
  std::vector<VarDeclPtr> vars;
  StmtList body;
  SourceRange endRange;  ///< END_PROGRAM / END_FUNCTION_BLOCK / END_FUNCTION
  // (checked)
  const Type* returnType = nullptr;  ///< Void when a function has none
  VarDecl* result = nullptr;         ///< the variable named after a function holding its result
  const Type* instanceType = nullptr;///< FunctionBlock: the type of its instances
  std::vector<const Action*> actions;

  KIVO_STC_API const VarDecl* findVar(std::string_view name) const;
  KIVO_STC_API const Action* findAction(std::string_view name) const;
};

struct TaskDecl {
  std::string name;
  SourceRange range;
  struct Property {
    std::string name;  ///< INTERVAL, PRIORITY, SINGLE, WATCHDOG
    SourceRange range;
    ExprPtr value;
  };
  std::vector<Property> properties;
  // (checked)
  std::optional<std::int64_t> intervalMicros;
  /// The longest a cycle of the task may run (WATCHDOG, an extension of
  /// the standard's task properties); none without it.
  std::optional<std::int64_t> watchdogMicros;
  std::int64_t priority = 0;
  const VarDecl* single = nullptr;
};

struct ProgramInstance {
  std::string name;
  SourceRange range;
  bool retain = false;
  std::string taskName;  ///< empty without WITH
  SourceRange taskRange;
  std::string programName;
  SourceRange programRange;
  std::vector<CallArg> args;
  // (checked)
  const Pou* program = nullptr;
  const TaskDecl* task = nullptr;
};

struct Resource {
  std::string name;
  SourceRange range;
  std::string onName;  ///< the processing unit after ON
  std::vector<VarDeclPtr> globals;
  std::vector<std::unique_ptr<TaskDecl>> tasks;
  std::vector<std::unique_ptr<ProgramInstance>> programs;
};

struct Configuration {
  std::string name;
  SourceRange range;
  std::vector<VarDeclPtr> globals;
  /// Resources; a configuration that declares tasks and programs directly
  /// holds them in one resource without a name.
  std::vector<std::unique_ptr<Resource>> resources;
};

/// Everything one compilation declares, from all of its files.
class KIVO_STC_API Model {
 public:
  Model() = default;
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  TypeTable types;
  std::vector<std::unique_ptr<Pou>> pous;
  std::vector<std::unique_ptr<Action>> actions;
  std::vector<std::unique_ptr<TypeDecl>> typeDecls;
  std::vector<VarDeclPtr> globals;  ///< global variable lists at the top level of files
  std::vector<std::unique_ptr<Configuration>> configurations;
  /// The built-in functions that calls and operators of this model refer to.
  std::shared_ptr<const BuiltinRegistry> builtins;

  // Case-insensitive look-ups; null when absent.
  const Pou* findPou(std::string_view name) const;
  const TypeDecl* findType(std::string_view name) const;
  /// Any global: top-level lists, configurations and resources.
  const VarDecl* findGlobal(std::string_view name) const;
};

}  // namespace kivo::stc
