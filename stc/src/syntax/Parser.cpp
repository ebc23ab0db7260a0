#include "syntax/Parser.h"

#include "syntax/Lexer.h"

#include <kivo/stc/Diagnostics.h>
#include <kivo/stc/Frontend.h>
#include <kivo/stc/Model.h>

#include <string>
#include <utility>
#include <vector>

namespace kivo::stc::syntax {

namespace {

bool isBlockEnd(Tok k) {
  switch (k) {
    case Tok::End: case Tok::kw_END_IF: case Tok::kw_END_CASE: case Tok::kw_END_FOR:
    case Tok::kw_END_WHILE: case Tok::kw_END_REPEAT: case Tok::kw_ELSE: case Tok::kw_ELSIF:
    case Tok::kw_UNTIL: case Tok::kw_END_PROGRAM: case Tok::kw_END_FUNCTION:
    case Tok::kw_END_FUNCTION_BLOCK: case Tok::kw_END_ACTION: case Tok::kw_ACTION:
    case Tok::kw_END_VAR: case Tok::kw_END_TYPE: case Tok::kw_END_STRUCT:
    case Tok::kw_END_CONFIGURATION: case Tok::kw_END_RESOURCE:
    case Tok::kw_PROGRAM: case Tok::kw_FUNCTION: case Tok::kw_FUNCTION_BLOCK: case Tok::kw_TYPE:
    case Tok::kw_CONFIGURATION: case Tok::kw_VAR_GLOBAL:
      return true;
    default:
      return false;
  }
}

bool isVarKeyword(Tok k) {
  switch (k) {
    case Tok::kw_VAR: case Tok::kw_VAR_INPUT: case Tok::kw_VAR_OUTPUT: case Tok::kw_VAR_IN_OUT:
    case Tok::kw_VAR_TEMP: case Tok::kw_VAR_GLOBAL: case Tok::kw_VAR_EXTERNAL:
      return true;
    default:
      return false;
  }
}

VarSection sectionOf(Tok k) {
  switch (k) {
    case Tok::kw_VAR_INPUT: return VarSection::Input;
    case Tok::kw_VAR_OUTPUT: return VarSection::Output;
    case Tok::kw_VAR_IN_OUT: return VarSection::InOut;
    case Tok::kw_VAR_TEMP: return VarSection::Temp;
    case Tok::kw_VAR_GLOBAL: return VarSection::Global;
    case Tok::kw_VAR_EXTERNAL: return VarSection::External;
    default: return VarSection::Var;
  }
}

class Parser {
 public:
  Parser(std::string_view text, std::uint32_t file, Diagnostics& diagnostics, Model& model)
      : text_(text), file_(file), diagnostics_(diagnostics), model_(model) {
    tokens_ = tokenize(text, file, diagnostics);
  }

  void run() {
    while (!at(Tok::End)) {
      panic_ = false;
      const std::size_t before = pos_;
      switch (cur().kind) {
        case Tok::kw_PROGRAM: parsePou(PouKind::Program); break;
        case Tok::kw_FUNCTION_BLOCK: parsePou(PouKind::FunctionBlock); break;
        case Tok::kw_FUNCTION: parsePou(PouKind::Function); break;
        case Tok::kw_TYPE: parseTypeBlock(); break;
        case Tok::kw_VAR_GLOBAL: parseVarBlock(model_.globals, nullptr); break;
        case Tok::kw_CONFIGURATION: parseConfiguration(); break;
        case Tok::kw_ACTION: parseAction(nullptr); break;
        case Tok::Semicolon: advance(); break;
        default:
          error(here(), "expected a declaration: PROGRAM, FUNCTION_BLOCK, FUNCTION, TYPE, VAR_GLOBAL or CONFIGURATION");
          skipToTopLevel();
          break;
      }
      if (pos_ == before) advance();
    }
  }

 private:
  // ------------------------------------------------------------- tokens
  const Token& cur() const { return tokens_[pos_]; }
  const Token& ahead(std::size_t n) const {
    return pos_ + n < tokens_.size() ? tokens_[pos_ + n] : tokens_.back();
  }
  bool at(Tok k) const { return cur().kind == k; }
  void advance() {
    if (!at(Tok::End)) {
      prevEnd_ = cur().end;
      ++pos_;
    }
  }
  bool accept(Tok k) {
    if (!at(k)) return false;
    advance();
    return true;
  }

  SourceRange range(std::uint32_t begin, std::uint32_t end) const { return {{file_, begin}, {file_, end}}; }
  SourceRange here() const { return range(cur().begin, cur().end); }
  SourceRange tokenRange(const Token& t) const { return range(t.begin, t.end); }
  /// From `begin` to the end of the last token consumed.
  SourceRange since(std::uint32_t begin) const { return range(begin, prevEnd_ < begin ? begin : prevEnd_); }
  SourceRange afterPrevious() const { return range(prevEnd_, prevEnd_); }

  std::string_view tokenText(const Token& t) const { return text_.substr(t.begin, t.end - t.begin); }

  /// Reports unless an error of this statement or declaration was already
  /// reported, or the lexer already reported the offending text.
  void error(SourceRange r, std::string message) {
    const bool reported = at(Tok::Error) || (at(Tok::End) && cur().value.integer != 0);
    if (!panic_ && !reported) diagnostics_.error(r, std::move(message));
    panic_ = true;
  }

  std::string found() const {
    if (at(Tok::Identifier)) return "'" + std::string(tokenText(cur())) + "'";
    if (at(Tok::End)) return "end of file";
    if (cur().kind >= Tok::kw_AND) return std::string(spelling(cur().kind));
    if (cur().kind >= Tok::Assign) return std::string(spelling(cur().kind));
    return std::string(spelling(cur().kind)) + " '" + std::string(tokenText(cur())) + "'";
  }

  bool expect(Tok k) {
    if (accept(k)) return true;
    if (k == Tok::Semicolon) {
      error(afterPrevious(), "expected ';'");
    } else {
      error(here(), "expected " + std::string(spelling(k)) + ", found " + found());
    }
    return false;
  }

  bool expectIdentifier(std::string& name, SourceRange& r, std::string_view what) {
    if (at(Tok::Identifier)) {
      name = std::string(tokenText(cur()));
      r = here();
      advance();
      return true;
    }
    error(here(), "expected " + std::string(what) + ", found " + found());
    return false;
  }

  void skipToTopLevel() {
    while (!at(Tok::End)) {
      switch (cur().kind) {
        case Tok::kw_PROGRAM: case Tok::kw_FUNCTION_BLOCK: case Tok::kw_FUNCTION: case Tok::kw_TYPE:
        case Tok::kw_VAR_GLOBAL: case Tok::kw_CONFIGURATION:
          return;
        case Tok::kw_ACTION:
          if (ahead(1).kind == Tok::Identifier && ahead(2).kind == Tok::Dot) return;
          break;
        default:
          break;
      }
      advance();
    }
  }

  /// Skips the rest of a broken statement or declaration: through the next
  /// ';', or up to a keyword that ends the enclosing block.
  void synchronize() {
    while (!at(Tok::End)) {
      if (accept(Tok::Semicolon)) return;
      if (isBlockEnd(cur().kind)) return;
      advance();
    }
  }

  // Nesting guard shared by expressions, statements, types and initial values.
  class Nesting {
   public:
    explicit Nesting(Parser& p) : p_(p) { ++p_.depth_; }
    ~Nesting() { --p_.depth_; }
    Nesting(const Nesting&) = delete;
    Nesting& operator=(const Nesting&) = delete;
    bool tooDeep() {
      if (p_.depth_ <= Frontend::kMaxNesting) return false;
      p_.error(p_.here(), "nesting is too deep (more than " + std::to_string(Frontend::kMaxNesting) + " levels)");
      return true;
    }

   private:
    Parser& p_;
  };

  // ------------------------------------------------------------- POUs
  void parsePou(PouKind kind) {
    auto pou = std::make_unique<Pou>();
    pou->kind = kind;
    pou->file = file_;
    const Tok endKw = kind == PouKind::Program         ? Tok::kw_END_PROGRAM
                      : kind == PouKind::FunctionBlock ? Tok::kw_END_FUNCTION_BLOCK
                                                       : Tok::kw_END_FUNCTION;
    advance();
    if (!expectIdentifier(pou->name, pou->range, "a name")) pou->range = here();
    if (kind == PouKind::Function && accept(Tok::Colon)) pou->returnSyntax = parseType();
    while (isVarKeyword(cur().kind)) {
      panic_ = false;
      parseVarBlock(pou->vars, pou.get());
    }
    panic_ = false;
    pou->body = parseStatements();
    while (at(Tok::kw_ACTION)) {
      panic_ = false;
      if (kind == PouKind::Function) error(here(), "a FUNCTION cannot have actions");
      parseAction(pou.get());
    }
    pou->endRange = here();
    if (!accept(endKw)) {
      error(here(), "expected " + std::string(spelling(endKw)) + ", found " + found());
      skipToTopLevel();
    }
    accept(Tok::Semicolon);
    model_.pous.push_back(std::move(pou));
  }

  void parseAction(Pou* owner) {
    auto action = std::make_unique<Action>();
    advance();  // ACTION
    std::string first;
    SourceRange firstRange;
    if (!expectIdentifier(first, firstRange, "an action name")) {
      skipToTopLevel();
      return;
    }
    if (accept(Tok::Dot)) {
      action->ownerName = first;
      action->ownerRange = firstRange;
      if (owner) error(firstRange, "an action inside a POU is named without its POU");
      expectIdentifier(action->name, action->range, "an action name");
    } else {
      action->name = first;
      action->range = firstRange;
      if (owner) {
        action->ownerName = owner->name;
        action->ownerRange = owner->range;
      } else {
        error(firstRange, "an action outside its POU is written ACTION Pou.Name");
      }
    }
    accept(Tok::Colon);
    panic_ = false;
    action->body = parseStatements();
    if (!accept(Tok::kw_END_ACTION)) {
      error(here(), "expected END_ACTION, found " + found());
      if (!owner) skipToTopLevel();
    }
    accept(Tok::Semicolon);
    model_.actions.push_back(std::move(action));
  }

  // ------------------------------------------------------------- declarations
  void parseVarBlock(std::vector<VarDeclPtr>& out, const Pou* pou) {
    const VarSection section = sectionOf(cur().kind);
    advance();
    bool constant = false, retain = false, persistent = false;
    for (;;) {
      if (accept(Tok::kw_CONSTANT)) constant = true;
      else if (accept(Tok::kw_RETAIN)) retain = true;
      else if (accept(Tok::kw_PERSISTENT)) persistent = true;
      else if (accept(Tok::kw_NON_RETAIN)) {}
      else break;
    }
    while (!at(Tok::kw_END_VAR) && !at(Tok::End) && !isVarKeyword(cur().kind) && !isBlockEnd(cur().kind)) {
      panic_ = false;
      const std::size_t before = pos_;
      const std::size_t first = out.size();
      if (!parseVarDecl(out, section)) synchronize();
      for (std::size_t i = first; i < out.size(); ++i) {
        out[i]->constant = constant;
        out[i]->retain = retain || persistent;
        out[i]->persistent = persistent;
        out[i]->pou = pou;
      }
      if (pos_ == before) advance();
    }
    if (!accept(Tok::kw_END_VAR)) error(here(), "expected END_VAR, found " + found());
    accept(Tok::Semicolon);
  }

  /// `a, b AT %IX0.0 : T := init;` appended to `out`; false after an error.
  bool parseVarDecl(std::vector<VarDeclPtr>& out, VarSection section) {
    std::vector<VarDeclPtr> names;
    do {
      auto v = std::make_unique<VarDecl>();
      v->section = section;
      if (!expectIdentifier(v->name, v->range, "a variable name")) return false;
      names.push_back(std::move(v));
    } while (accept(Tok::Comma));
    if (accept(Tok::kw_AT)) {
      if (!at(Tok::DirectAddress)) {
        error(here(), "expected a direct address such as %IX0.0 after AT, found " + found());
        return false;
      }
      Location loc;
      if (!parseLocation(cur().value.text, loc)) {
        error(here(), "invalid direct address '" + cur().value.text + "'");
      }
      loc.range = here();
      advance();
      for (auto& v : names) v->location = loc;
    }
    if (!expect(Tok::Colon)) return false;
    std::shared_ptr<TypeSyntax> type = parseType();
    std::shared_ptr<Initializer> init;
    if (accept(Tok::Assign)) init = parseInitializer();
    for (auto& v : names) {
      v->typeSyntax = type;
      v->initializer = init;
      out.push_back(std::move(v));
    }
    if (panic_) return false;
    return expect(Tok::Semicolon);
  }

  static bool parseLocation(const std::string& text, Location& loc) {
    loc.text = text;
    std::size_t i = 1;
    auto upper = [](char c) { return static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c); };
    if (i >= text.size()) return false;
    loc.area = upper(text[i++]);
    if (loc.area != 'I' && loc.area != 'Q' && loc.area != 'M') return false;
    loc.size = 'X';
    if (i < text.size()) {
      const char s = upper(text[i]);
      if (s == 'X' || s == 'B' || s == 'W' || s == 'D' || s == 'L') {
        loc.size = s;
        ++i;
      }
    }
    while (true) {
      std::uint64_t n = 0;
      std::size_t digits = 0;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        if (n > (std::uint64_t{1} << 40)) return false;
        n = n * 10 + static_cast<std::uint64_t>(text[i++] - '0');
        ++digits;
      }
      if (digits == 0) return false;
      loc.address.push_back(n);
      if (i == text.size()) break;
      if (text[i++] != '.') return false;
    }
    // A bit address names byte.bit; sized ones name a single number.
    if (loc.size == 'X') return loc.address.size() == 2 && loc.address[1] < 8;
    return loc.address.size() == 1;
  }

  std::unique_ptr<TypeSyntax> parseType() {
    Nesting nesting(*this);
    auto t = std::make_unique<TypeSyntax>();
    const std::uint32_t begin = cur().begin;
    if (nesting.tooDeep()) {
      t->kind = TypeSyntax::Kind::Named;
      return t;
    }
    if (accept(Tok::kw_ARRAY)) {
      t->kind = TypeSyntax::Kind::Array;
      expect(Tok::LBracket);
      do {
        TypeSyntax::Bounds b;
        b.lower = parseExpr();
        expect(Tok::DotDot);
        b.upper = parseExpr();
        t->dimensions.push_back(std::move(b));
      } while (accept(Tok::Comma));
      expect(Tok::RBracket);
      expect(Tok::kw_OF);
      t->element = parseType();
    } else if (at(Tok::kw_STRING) || at(Tok::kw_WSTRING)) {
      t->kind = TypeSyntax::Kind::String;
      t->wide = at(Tok::kw_WSTRING);
      t->nameRange = here();
      advance();
      if (accept(Tok::LBracket)) {
        t->length = parseExpr();
        expect(Tok::RBracket);
      } else if (accept(Tok::LParen)) {
        t->length = parseExpr();
        expect(Tok::RParen);
      }
    } else if (accept(Tok::kw_STRUCT)) {
      t->kind = TypeSyntax::Kind::Struct;
      while (!at(Tok::kw_END_STRUCT) && !at(Tok::End) && !isBlockEnd(cur().kind)) {
        panic_ = false;
        const std::size_t before = pos_;
        if (!parseVarDecl(t->members, VarSection::Var)) synchronize();
        if (pos_ == before) advance();
      }
      if (!accept(Tok::kw_END_STRUCT)) error(here(), "expected END_STRUCT, found " + found());
    } else if (at(Tok::LParen)) {
      t->kind = TypeSyntax::Kind::Enum;
      parseEnumerators(*t);
      if (at(Tok::Identifier)) {  // (A, B) INT
        t->name = std::string(tokenText(cur()));
        t->nameRange = here();
        advance();
      }
    } else if (at(Tok::Identifier)) {
      t->name = std::string(tokenText(cur()));
      t->nameRange = here();
      advance();
      if (at(Tok::LParen)) {
        const Tok next = ahead(1).kind;
        const Tok after = ahead(2).kind;
        if (next == Tok::Identifier && (after == Tok::Assign || after == Tok::Comma || after == Tok::RParen)) {
          t->kind = TypeSyntax::Kind::Enum;
          parseEnumerators(*t);
        } else {
          t->kind = TypeSyntax::Kind::Subrange;
          advance();
          TypeSyntax::Bounds b;
          b.lower = parseExpr();
          expect(Tok::DotDot);
          b.upper = parseExpr();
          t->dimensions.push_back(std::move(b));
          expect(Tok::RParen);
        }
      }
    } else {
      error(here(), "expected a type, found " + found());
    }
    t->range = since(begin);
    return t;
  }

  void parseEnumerators(TypeSyntax& t) {
    advance();  // (
    do {
      TypeSyntax::EnumItem item;
      if (!expectIdentifier(item.name, item.range, "an enumerator name")) break;
      if (accept(Tok::Assign)) item.value = parseExpr();
      t.enumerators.push_back(std::move(item));
    } while (accept(Tok::Comma));
    expect(Tok::RParen);
  }

  std::unique_ptr<Initializer> parseInitializer() {
    Nesting nesting(*this);
    auto init = std::make_unique<Initializer>();
    const std::uint32_t begin = cur().begin;
    if (nesting.tooDeep()) {
      init->expr = std::make_unique<ErrorExpr>();
      return init;
    }
    if (accept(Tok::LBracket)) {
      init->kind = Initializer::Kind::Array;
      if (!at(Tok::RBracket)) {
        do {
          Initializer::Item item;
          if (at(Tok::Integer) && ahead(1).kind == Tok::LParen) {
            auto repeat = std::make_unique<LiteralExpr>();
            repeat->value = cur().value;
            repeat->range = here();
            advance();
            advance();
            item.repeat = std::move(repeat);
            if (!at(Tok::RParen)) item.value = parseInitializer();
            expect(Tok::RParen);
          } else {
            item.value = parseInitializer();
          }
          init->items.push_back(std::move(item));
        } while (accept(Tok::Comma) && !panic_);
      }
      expect(Tok::RBracket);
    } else if (at(Tok::LParen) && ((ahead(1).kind == Tok::Identifier && ahead(2).kind == Tok::Assign) ||
                                   ahead(1).kind == Tok::RParen)) {
      init->kind = Initializer::Kind::Struct;
      advance();
      if (!at(Tok::RParen)) {
        do {
          Initializer::MemberInit m;
          if (!expectIdentifier(m.name, m.nameRange, "a member name")) break;
          expect(Tok::Assign);
          m.value = parseInitializer();
          init->members.push_back(std::move(m));
        } while (accept(Tok::Comma) && !panic_);
      }
      expect(Tok::RParen);
    } else {
      init->expr = parseExpr();
    }
    init->range = since(begin);
    return init;
  }

  void parseTypeBlock() {
    advance();  // TYPE
    while (!at(Tok::kw_END_TYPE) && !at(Tok::End) && !isBlockEnd(cur().kind)) {
      panic_ = false;
      const std::size_t before = pos_;
      auto decl = std::make_unique<TypeDecl>();
      if (expectIdentifier(decl->name, decl->range, "a type name") && expect(Tok::Colon)) {
        decl->syntax = parseType();
        if (accept(Tok::Assign)) decl->initializer = parseInitializer();
        if (!panic_) expect(Tok::Semicolon);
        model_.typeDecls.push_back(std::move(decl));
      }
      if (panic_) synchronize();
      if (pos_ == before) advance();
    }
    if (!accept(Tok::kw_END_TYPE)) error(here(), "expected END_TYPE, found " + found());
    accept(Tok::Semicolon);
  }

  void parseConfiguration() {
    auto config = std::make_unique<Configuration>();
    advance();
    expectIdentifier(config->name, config->range, "a configuration name");
    Resource* single = nullptr;
    while (!at(Tok::kw_END_CONFIGURATION) && !at(Tok::End)) {
      panic_ = false;
      const std::size_t before = pos_;
      if (at(Tok::kw_VAR_GLOBAL)) {
        parseVarBlock(config->globals, nullptr);
      } else if (at(Tok::kw_RESOURCE)) {
        parseResource(*config);
      } else if (at(Tok::kw_TASK) || at(Tok::kw_PROGRAM)) {
        if (!single) {
          config->resources.push_back(std::make_unique<Resource>());
          single = config->resources.back().get();
          single->range = here();
        }
        if (at(Tok::kw_TASK)) parseTask(*single);
        else parseProgramInstance(*single);
      } else {
        error(here(), "expected VAR_GLOBAL, RESOURCE, TASK, PROGRAM or END_CONFIGURATION, found " + found());
        synchronize();
        if (at(Tok::kw_PROGRAM) || at(Tok::kw_VAR_GLOBAL)) continue;
        if (isBlockEnd(cur().kind) && !at(Tok::kw_END_CONFIGURATION) && !at(Tok::kw_END_RESOURCE)) break;
      }
      if (pos_ == before) advance();
    }
    if (!accept(Tok::kw_END_CONFIGURATION)) error(here(), "expected END_CONFIGURATION, found " + found());
    accept(Tok::Semicolon);
    for (auto& r : config->resources) {
      for (auto& g : r->globals) {
        g->configuration = config.get();
        g->resource = r.get();
      }
    }
    for (auto& g : config->globals) g->configuration = config.get();
    model_.configurations.push_back(std::move(config));
  }

  void parseResource(Configuration& config) {
    auto res = std::make_unique<Resource>();
    advance();
    expectIdentifier(res->name, res->range, "a resource name");
    if (at(Tok::Identifier) && sameName(tokenText(cur()), "ON")) {  // ON is not reserved: enumerators use it
      advance();
      SourceRange r;
      expectIdentifier(res->onName, r, "a processing unit name");
    }
    while (!at(Tok::kw_END_RESOURCE) && !at(Tok::End) && !at(Tok::kw_END_CONFIGURATION)) {
      panic_ = false;
      const std::size_t before = pos_;
      if (at(Tok::kw_VAR_GLOBAL)) parseVarBlock(res->globals, nullptr);
      else if (at(Tok::kw_TASK)) parseTask(*res);
      else if (at(Tok::kw_PROGRAM)) parseProgramInstance(*res);
      else {
        error(here(), "expected VAR_GLOBAL, TASK, PROGRAM or END_RESOURCE, found " + found());
        synchronize();
      }
      if (pos_ == before) advance();
    }
    if (!accept(Tok::kw_END_RESOURCE)) error(here(), "expected END_RESOURCE, found " + found());
    accept(Tok::Semicolon);
    config.resources.push_back(std::move(res));
  }

  void parseTask(Resource& res) {
    auto task = std::make_unique<TaskDecl>();
    advance();
    if (expectIdentifier(task->name, task->range, "a task name") && expect(Tok::LParen)) {
      if (!at(Tok::RParen)) {
        do {
          TaskDecl::Property p;
          if (!expectIdentifier(p.name, p.range, "INTERVAL, PRIORITY, SINGLE or WATCHDOG")) break;
          if (!expect(Tok::Assign)) break;
          p.value = parseExpr();
          task->properties.push_back(std::move(p));
        } while (accept(Tok::Comma));
      }
      expect(Tok::RParen);
      if (!panic_) expect(Tok::Semicolon);
    }
    if (panic_) synchronize();
    res.tasks.push_back(std::move(task));
  }

  void parseProgramInstance(Resource& res) {
    auto inst = std::make_unique<ProgramInstance>();
    advance();
    if (accept(Tok::kw_RETAIN)) inst->retain = true;
    else accept(Tok::kw_NON_RETAIN);
    if (expectIdentifier(inst->name, inst->range, "a program instance name")) {
      if (accept(Tok::kw_WITH)) expectIdentifier(inst->taskName, inst->taskRange, "a task name");
      if (!panic_ && expect(Tok::Colon) &&
          expectIdentifier(inst->programName, inst->programRange, "a program type name")) {
        if (accept(Tok::LParen)) {
          inst->args = parseArguments();
        }
        if (!panic_) expect(Tok::Semicolon);
      }
    }
    if (panic_) synchronize();
    res.programs.push_back(std::move(inst));
  }

  // ------------------------------------------------------------- statements
  bool atStatementListEnd() const { return isBlockEnd(cur().kind) && !at(Tok::kw_VAR_GLOBAL) && !at(Tok::kw_TYPE); }

  StmtList parseStatements(bool inCase = false) {
    StmtList list;
    while (!at(Tok::End) && !atStatementListEnd()) {
      if (inCase && atCaseLabel()) break;
      if (isVarKeyword(cur().kind) || at(Tok::kw_TYPE) || at(Tok::kw_PROGRAM) || at(Tok::kw_FUNCTION_BLOCK) ||
          at(Tok::kw_FUNCTION) || at(Tok::kw_CONFIGURATION)) {
        break;
      }
      panic_ = false;
      const std::size_t before = pos_;
      StmtPtr s = parseStatement();
      if (s) list.push_back(std::move(s));
      if (panic_) synchronize();
      if (pos_ == before) advance();
    }
    return list;
  }

  /// At `1, 2..3, Red:` that opens a CASE clause (a ':' before any ':=' or ';').
  bool atCaseLabel() const {
    switch (cur().kind) {
      case Tok::Integer: case Tok::Minus: case Tok::Plus: case Tok::Identifier: case Tok::Real:
      case Tok::kw_TRUE: case Tok::kw_FALSE:
        break;
      default:
        return false;
    }
    for (std::size_t i = pos_; i < tokens_.size(); ++i) {
      const Tok k = tokens_[i].kind;
      if (k == Tok::Colon) return true;
      if (k == Tok::Assign || k == Tok::Semicolon || k == Tok::End || k == Tok::LParen || k == Tok::Arrow ||
          k >= Tok::kw_AND) {
        if (k == Tok::kw_TRUE || k == Tok::kw_FALSE) continue;
        return false;
      }
    }
    return false;
  }

  StmtPtr parseStatement() {
    Nesting nesting(*this);
    const std::uint32_t begin = cur().begin;
    if (nesting.tooDeep()) return nullptr;
    StmtPtr s;
    switch (cur().kind) {
      case Tok::Semicolon:
        advance();
        s = std::make_unique<SimpleStmt>(StmtKind::Empty);
        break;
      case Tok::kw_IF: s = parseIf(); break;
      case Tok::kw_CASE: s = parseCase(); break;
      case Tok::kw_FOR: s = parseFor(); break;
      case Tok::kw_WHILE: s = parseWhile(); break;
      case Tok::kw_REPEAT: s = parseRepeat(); break;
      case Tok::kw_EXIT: case Tok::kw_CONTINUE: case Tok::kw_RETURN: {
        const StmtKind k = at(Tok::kw_EXIT) ? StmtKind::Exit : at(Tok::kw_CONTINUE) ? StmtKind::Continue : StmtKind::Return;
        advance();
        s = std::make_unique<SimpleStmt>(k);
        expect(Tok::Semicolon);
        break;
      }
      default: s = parseAssignOrCall(); break;
    }
    if (s) s->range = since(begin);
    return s;
  }

  StmtPtr parseAssignOrCall() {
    if (!at(Tok::Identifier)) {
      error(here(), "expected a statement, found " + found());
      return nullptr;
    }
    ExprPtr target = parsePostfix();
    if (accept(Tok::Assign)) {
      auto a = std::make_unique<AssignStmt>();
      a->target = std::move(target);
      a->value = parseExpr();
      if (!panic_) expect(Tok::Semicolon);
      return a;
    }
    if (target->kind == ExprKind::Call) {
      auto c = std::make_unique<CallStmt>();
      c->call = std::move(target);
      if (!panic_) expect(Tok::Semicolon);
      return c;
    }
    if (at(Tok::Eq)) {
      error(here(), "expected ':=' in an assignment, found '='");
    } else if (at(Tok::Semicolon)) {
      error(target->range, "expression is not a statement; expected an assignment or a call");
    } else {
      error(here(), "expected ':=' or a call, found " + found());
    }
    return nullptr;
  }

  /// A compound statement that reaches its end keyword has recovered from
  /// any error inside it; the statements after it are parsed afresh.
  void endBlock(Tok endKw) {
    if (!accept(endKw)) {
      error(here(), "expected " + std::string(spelling(endKw)) + ", found " + found());
      return;
    }
    panic_ = false;
    accept(Tok::Semicolon);
  }

  StmtPtr parseIf() {
    auto s = std::make_unique<IfStmt>();
    advance();
    do {
      IfStmt::Branch b;
      b.condition = parseExpr();
      if (!expect(Tok::kw_THEN)) synchronizeCondition(Tok::kw_THEN);
      b.body = parseStatements();
      s->branches.push_back(std::move(b));
    } while (accept(Tok::kw_ELSIF));
    if (accept(Tok::kw_ELSE)) s->elseBody = parseStatements();
    endBlock(Tok::kw_END_IF);
    return s;
  }

  /// After a broken condition: skip to THEN/DO/OF on the same construct so the body still parses.
  void synchronizeCondition(Tok keyword) {
    while (!at(Tok::End) && !at(keyword) && !at(Tok::Semicolon) && !isBlockEnd(cur().kind)) advance();
    if (accept(keyword)) panic_ = false;
  }

  StmtPtr parseCase() {
    auto s = std::make_unique<CaseStmt>();
    advance();
    s->selector = parseExpr();
    if (!expect(Tok::kw_OF)) synchronizeCondition(Tok::kw_OF);
    while (!at(Tok::kw_ELSE) && !at(Tok::kw_END_CASE) && !at(Tok::End) && !atStatementListEnd()) {
      panic_ = false;
      const std::size_t before = pos_;
      CaseClause clause;
      do {
        CaseLabel label;
        label.low = parseExpr();
        if (accept(Tok::DotDot)) label.high = parseExpr();
        clause.labels.push_back(std::move(label));
      } while (accept(Tok::Comma));
      if (!expect(Tok::Colon)) {
        synchronize();
      } else {
        clause.body = parseStatements(true);
      }
      s->clauses.push_back(std::move(clause));
      if (pos_ == before) advance();
    }
    if (accept(Tok::kw_ELSE)) {
      panic_ = false;
      s->elseBody = parseStatements();
    }
    endBlock(Tok::kw_END_CASE);
    return s;
  }

  StmtPtr parseFor() {
    auto s = std::make_unique<ForStmt>();
    advance();
    auto var = std::make_unique<NameExpr>();
    var->range = here();
    // A broken header still lets the body parse: skip to DO.
    if (expectIdentifier(var->name, var->range, "a control variable")) {
      s->variable = std::move(var);
      if (expect(Tok::Assign)) {
        s->from = parseExpr();
        if (expect(Tok::kw_TO)) {
          s->to = parseExpr();
          if (accept(Tok::kw_BY)) s->by = parseExpr();
        }
      }
    }
    if (!accept(Tok::kw_DO)) {
      error(here(), "expected DO, found " + found());
      synchronizeCondition(Tok::kw_DO);
    }
    s->body = parseStatements();
    endBlock(Tok::kw_END_FOR);
    return s;
  }

  StmtPtr parseWhile() {
    auto s = std::make_unique<WhileStmt>();
    advance();
    s->condition = parseExpr();
    if (!expect(Tok::kw_DO)) synchronizeCondition(Tok::kw_DO);
    s->body = parseStatements();
    endBlock(Tok::kw_END_WHILE);
    return s;
  }

  StmtPtr parseRepeat() {
    auto s = std::make_unique<RepeatStmt>();
    advance();
    s->body = parseStatements();
    if (!expect(Tok::kw_UNTIL)) return s;
    s->condition = parseExpr();
    endBlock(Tok::kw_END_REPEAT);
    return s;
  }

  // ------------------------------------------------------------- expressions
  static int precedence(Tok k) {
    switch (k) {
      case Tok::kw_OR: return 1;
      case Tok::kw_XOR: return 2;
      case Tok::kw_AND: case Tok::Amp: return 3;
      case Tok::Eq: case Tok::Ne: return 4;
      case Tok::Lt: case Tok::Gt: case Tok::Le: case Tok::Ge: return 5;
      case Tok::Plus: case Tok::Minus: return 6;
      case Tok::Star: case Tok::Slash: case Tok::kw_MOD: return 7;
      default: return 0;
    }
  }

  static BinaryOp binaryOp(Tok k) {
    switch (k) {
      case Tok::kw_OR: return BinaryOp::Or;
      case Tok::kw_XOR: return BinaryOp::Xor;
      case Tok::kw_AND: case Tok::Amp: return BinaryOp::And;
      case Tok::Eq: return BinaryOp::Eq;
      case Tok::Ne: return BinaryOp::Ne;
      case Tok::Lt: return BinaryOp::Lt;
      case Tok::Gt: return BinaryOp::Gt;
      case Tok::Le: return BinaryOp::Le;
      case Tok::Ge: return BinaryOp::Ge;
      case Tok::Plus: return BinaryOp::Add;
      case Tok::Minus: return BinaryOp::Sub;
      case Tok::Star: return BinaryOp::Mul;
      case Tok::Slash: return BinaryOp::Div;
      case Tok::kw_MOD: return BinaryOp::Mod;
      default: return BinaryOp::Power;
    }
  }

  ExprPtr parseExpr() { return parseBinary(1); }

  ExprPtr makeBinary(BinaryOp op, ExprPtr lhs, ExprPtr rhs) {
    auto b = std::make_unique<BinaryExpr>();
    b->op = op;
    b->range = {lhs->range.begin, rhs->range.end};
    b->lhs = std::move(lhs);
    b->rhs = std::move(rhs);
    return b;
  }

  ExprPtr parseBinary(int minPrec) {
    Nesting nesting(*this);
    if (nesting.tooDeep()) return errorExpr();
    ExprPtr lhs = parseUnary();
    // Each operator of a chain deepens the tree by one: count it as nesting.
    int chained = 0;
    while (precedence(cur().kind) >= minPrec && !panic_) {
      const Tok op = cur().kind;
      const int prec = precedence(op);
      advance();
      ++depth_;
      ++chained;
      if (depth_ > Frontend::kMaxNesting) {
        error(here(), "nesting is too deep (more than " + std::to_string(Frontend::kMaxNesting) + " levels)");
        break;
      }
      ExprPtr rhs = parseBinary(prec + 1);
      lhs = makeBinary(binaryOp(op), std::move(lhs), std::move(rhs));
    }
    depth_ -= chained;
    return lhs;
  }

  ExprPtr errorExpr() {
    auto e = std::make_unique<ErrorExpr>();
    e->range = here();
    return e;
  }

  ExprPtr parseUnary() {
    Nesting nesting(*this);
    if (nesting.tooDeep()) return errorExpr();
    const std::uint32_t begin = cur().begin;
    if (at(Tok::Minus) || at(Tok::Plus) || at(Tok::kw_NOT)) {
      auto u = std::make_unique<UnaryExpr>();
      u->op = at(Tok::Minus) ? UnaryOp::Negate : at(Tok::Plus) ? UnaryOp::Plus : UnaryOp::Not;
      advance();
      u->operand = parseUnary();
      u->range = since(begin);
      return u;
    }
    ExprPtr base = parsePostfix();
    int chained = 0;
    while (at(Tok::Power) && !panic_) {
      advance();
      ++depth_;
      ++chained;
      if (depth_ > Frontend::kMaxNesting) {
        error(here(), "nesting is too deep (more than " + std::to_string(Frontend::kMaxNesting) + " levels)");
        break;
      }
      ExprPtr rhs;
      if (at(Tok::Minus) || at(Tok::Plus) || at(Tok::kw_NOT)) {
        rhs = parseUnary();
      } else {
        rhs = parsePostfix();
      }
      base = makeBinary(BinaryOp::Power, std::move(base), std::move(rhs));
    }
    depth_ -= chained;
    return base;
  }

  ExprPtr parsePostfix() {
    const std::uint32_t begin = cur().begin;
    ExprPtr e;
    if ((at(Tok::kw_AND) || at(Tok::kw_OR) || at(Tok::kw_XOR) || at(Tok::kw_MOD)) && ahead(1).kind == Tok::LParen) {
      // The operators' functions, AND(a, b, c): nothing else starts with these keywords.
      auto n = std::make_unique<NameExpr>();
      n->name = std::string(tokenText(cur()));
      n->range = here();
      advance();
      e = std::move(n);
    } else {
      e = parsePrimary();
    }
    int chained = 0;
    while (!panic_) {
      if (at(Tok::Dot)) {
        advance();
        auto m = std::make_unique<MemberExpr>();
        if (!expectIdentifier(m->member, m->memberRange, "a member name")) break;
        m->base = std::move(e);
        m->range = since(begin);
        e = std::move(m);
      } else if (at(Tok::LBracket)) {
        advance();
        auto ix = std::make_unique<IndexExpr>();
        do {
          ix->indices.push_back(parseExpr());
        } while (accept(Tok::Comma) && !panic_);
        expect(Tok::RBracket);
        ix->base = std::move(e);
        ix->range = since(begin);
        e = std::move(ix);
      } else if (at(Tok::LParen) && (e->kind == ExprKind::Name || e->kind == ExprKind::Member ||
                                     e->kind == ExprKind::Index)) {
        advance();
        auto call = std::make_unique<CallExpr>();
        call->args = parseArguments();
        call->callee = std::move(e);
        call->range = since(begin);
        e = std::move(call);
      } else {
        break;
      }
      ++depth_;
      ++chained;
      if (depth_ > Frontend::kMaxNesting) {
        error(here(), "nesting is too deep (more than " + std::to_string(Frontend::kMaxNesting) + " levels)");
        break;
      }
    }
    depth_ -= chained;
    return e;
  }

  /// After '(' up to and including ')'.
  std::vector<CallArg> parseArguments() {
    std::vector<CallArg> args;
    if (accept(Tok::RParen)) return args;
    do {
      CallArg a;
      if (at(Tok::Identifier) && (ahead(1).kind == Tok::Assign || ahead(1).kind == Tok::Arrow)) {
        a.name = std::string(tokenText(cur()));
        a.nameRange = here();
        advance();
        a.output = at(Tok::Arrow);
        advance();
      } else if (at(Tok::kw_NOT) && ahead(1).kind == Tok::Identifier && ahead(2).kind == Tok::Arrow) {
        advance();
        a.name = std::string(tokenText(cur()));
        a.nameRange = here();
        a.negated = true;
        a.output = true;
        advance();
        advance();
      }
      if (a.output && (at(Tok::Comma) || at(Tok::RParen))) {
        a.value = nullptr;  // `Q =>` leaves the output unbound
      } else {
        a.value = parseExpr();
      }
      args.push_back(std::move(a));
    } while (accept(Tok::Comma) && !panic_);
    expect(Tok::RParen);
    return args;
  }

  ExprPtr literal(Value v) {
    auto lit = std::make_unique<LiteralExpr>();
    lit->value = std::move(v);
    lit->range = here();
    advance();
    return lit;
  }

  ExprPtr parsePrimary() {
    const std::uint32_t begin = cur().begin;
    switch (cur().kind) {
      case Tok::Integer: case Tok::Real: case Tok::String: case Tok::WString:
      case Tok::Duration: case Tok::Date: case Tok::TimeOfDay: case Tok::DateAndTime:
        return literal(cur().value);
      case Tok::kw_TRUE: case Tok::kw_FALSE:
        return literal(Value::boolean(at(Tok::kw_TRUE)));
      case Tok::kw_STRING: case Tok::kw_WSTRING:
        if (ahead(1).kind == Tok::Hash) return parseTypedLiteral(begin);
        break;
      case Tok::Identifier: {
        if (ahead(1).kind == Tok::Hash) return parseTypedLiteral(begin);
        auto n = std::make_unique<NameExpr>();
        n->name = std::string(tokenText(cur()));
        n->range = here();
        advance();
        return n;
      }
      case Tok::LParen: {
        advance();
        ExprPtr inner = parseExpr();
        expect(Tok::RParen);
        inner->range = since(begin);
        return inner;
      }
      default:
        break;
    }
    error(here(), "expected an expression, found " + found());
    return errorExpr();
  }

  // INT#5, INT#-5, REAL#1.5, BOOL#TRUE, STRING#'x', Color#Red
  ExprPtr parseTypedLiteral(std::uint32_t begin) {
    auto lit = std::make_unique<LiteralExpr>();
    lit->prefix = std::string(tokenText(cur()));
    lit->prefixRange = here();
    advance();
    advance();  // #
    bool negative = false;
    if (at(Tok::Minus) || at(Tok::Plus)) {
      negative = at(Tok::Minus);
      advance();
    }
    switch (cur().kind) {
      case Tok::Integer: case Tok::Real: case Tok::String: case Tok::WString:
        lit->value = cur().value;
        break;
      case Tok::kw_TRUE: case Tok::kw_FALSE:
        lit->value = Value::boolean(at(Tok::kw_TRUE));
        break;
      case Tok::Identifier:
        if (!negative) {
          lit->enumerator = std::string(tokenText(cur()));
          break;
        }
        [[fallthrough]];
      default:
        error(here(), "expected a literal after '" + lit->prefix + "#', found " + found());
        lit->range = since(begin);
        return lit;
    }
    advance();
    if (negative) {
      if (lit->value.kind == Value::Kind::Integer) lit->value.integer = -lit->value.integer;
      else if (lit->value.kind == Value::Kind::Real) lit->value.real = -lit->value.real;
      else error(since(begin), "only numbers can be negated in a typed literal");
    }
    lit->range = since(begin);
    return lit;
  }

  std::string_view text_;
  std::uint32_t file_;
  Diagnostics& diagnostics_;
  Model& model_;
  std::vector<Token> tokens_;
  std::size_t pos_ = 0;
  std::uint32_t prevEnd_ = 0;
  int depth_ = 0;
  bool panic_ = false;
};

}  // namespace

void parseFile(std::string_view text, std::uint32_t file, Diagnostics& diagnostics, Model& model) {
  Parser(text, file, diagnostics, model).run();
}

}  // namespace kivo::stc::syntax
