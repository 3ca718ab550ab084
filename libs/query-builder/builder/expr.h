// SQL expressions and statements, and their MySQL text.
//
// Expressions are values built by the builder and rendered once: every operand becomes a
// literal in the text. Rendering fails (never aborts) on an object operand, an identifier
// that is empty in all its parts, a function word with characters other than letters, digits
// and underscore, and a statement without a source.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "libs/query-builder/common/rule.h"
#include "platform/core/result.h"

namespace query_builder::builder {

struct Statement;

class Expr {
 public:
  enum class Kind {
    kEmpty,     // contributes nothing
    kIdent,     // identifier parts: [schema, table,] column
    kLiteral,   // an operand written as a literal
    kList,      // "(" e1, e2 ")"
    kCast,      // CAST(e AS type)
    kFragment,  // text with "?" placeholders
    kCompare,   // (l op r)
    kAnd,       // AND list
    kOr,        // OR list
    kFunc,      // word(args)
    kAlias,     // e AS ident
    kSubquery,  // (statement) [AS alias]
    kOrder,     // e ASC|DESC
    kShared,    // a shared expression, its table qualifiers optionally replaced by aliases
  };

  // Table qualifier parts (e.g. {"shop","sales"}) → the alias that replaces them.
  using TableAliases = std::map<std::vector<std::string>, std::string>;

  Expr() = default;

  static Expr Empty() { return Expr(); }
  // An identifier from a dotted path: two parts are table and column, three schema, table and
  // column, any other number one column named by the whole path; empty parts are left out.
  static Expr Ident(std::string_view dotted_path);
  // An identifier from explicit parts (empty parts left out; a last part "*" is bare).
  static Expr IdentParts(std::vector<std::string> parts);
  static Expr Literal(common::Operand value);
  static Expr List(std::vector<Expr> items);
  static Expr Cast(Expr e, std::string type);
  static Expr Fragment(std::string text, std::vector<Expr> args = {});
  static Expr Compare(Expr left, std::string op, Expr right);
  static Expr And(std::vector<Expr> members);
  static Expr Or(std::vector<Expr> members);
  static Expr Func(std::string word, std::vector<Expr> args);
  static Expr Alias(Expr e, std::string alias);
  static Expr Subquery(Statement stmt, std::string alias = {});
  static Expr Order(Expr e, bool ascending);

  // Comparisons with the special forms for null, booleans and lists.
  static Expr Eq(Expr c, const common::Operand& v);
  static Expr Neq(Expr c, const common::Operand& v);
  static Expr In(Expr c, common::Operand v);
  static Expr NotIn(Expr c, common::Operand v);
  static Expr IsNull(Expr c) { return Compare(std::move(c), "IS", Literal(nullptr)); }
  static Expr IsNotNull(Expr c) { return Compare(std::move(c), "IS NOT", Literal(nullptr)); }

  // `e` written as it is, or, with `aliases`, with every identifier qualified by a table in
  // `aliases` qualified by that table's alias instead (subqueries inside keep their names).
  // Nothing is copied: one condition can appear in many places of a statement (a group's
  // filters in each of its medians) at the cost of writing it.
  static Expr Shared(std::shared_ptr<const Expr> e, std::shared_ptr<const TableAliases> aliases = nullptr);

  Kind kind() const { return kind_; }
  // True when the expression writes nothing (an empty list of empty members).
  bool IsEmpty() const;
  const std::vector<Expr>& args() const { return args_; }

  platform::Result<std::string> Render() const;
  // Appends the text; `auto_alias` numbers unaliased subqueries of one FROM list.
  platform::Status RenderTo(std::string& out, int* auto_alias = nullptr) const;

 private:
  struct Scope;  // the alias maps in force while writing, innermost first
  struct SharedPart {
    std::shared_ptr<const Expr> expr;
    std::shared_ptr<const TableAliases> aliases;
  };
  platform::Status RenderIn(std::string& out, int* auto_alias, const Scope* scope) const;

  Kind kind_ = Kind::kEmpty;
  std::string text_;               // op, type, word, fragment text, alias
  std::vector<std::string> parts_; // identifier parts
  common::Operand value_;
  std::vector<Expr> args_;
  std::shared_ptr<const Statement> sub_;
  std::shared_ptr<const SharedPart> shared_;  // kShared
  bool ascending_ = true;
};

struct Join {
  std::string kind;  // "INNER JOIN", "LEFT JOIN", …
  Expr table;
  Expr on;
};

struct Statement {
  std::vector<Expr> columns;  // empty: *
  std::vector<Expr> from;
  std::vector<Join> joins;
  Expr where;
  std::vector<Expr> group_by;
  std::vector<Expr> order_by;
  std::optional<int64_t> limit;   // written unless 0
  std::optional<int64_t> offset;  // written unless 0
  platform::Error error;          // a build error found while assembling

  platform::Result<std::string> ToSql() const;
  // Appends the text (what ToSql returns) to `out`.
  platform::Status AppendSql(std::string& out) const;
};

// The parts of a dotted path, empty parts included ("a..b" → a, "", b).
std::vector<std::string> SplitDots(std::string_view path);

// A text literal that reads the same with and without NO_BACKSLASH_ESCAPES: in single quotes
// with quotes doubled, or, when it holds a backslash, NUL or 0x1A, as _utf8mb4 X'<hex>'.
std::string QuoteText(std::string_view s);
// One identifier part between backticks, backticks doubled.
std::string QuoteIdent(std::string_view part);
// The plain text form of an operand (text unchanged, numbers 1e+06 / 0.25, true, <nil>,
// [a b], map[k:v]).
std::string PlainText(const common::Operand& v);

}  // namespace query_builder::builder
