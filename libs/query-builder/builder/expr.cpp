/*
 * Holds SQL as a tree of expressions and turns it into text. The factory functions only record a
 * kind and its parts; names, functions and values are checked when RenderIn walks the tree,
 * appending to one string and stopping at the first error. Statement::AppendSql renders its
 * clauses in SQL order through the same walk, and a subquery node calls back into it. Values and
 * identifiers pass through QuoteText and QuoteIdent, while fragment text, cast types, operators
 * and join kinds are copied as given. After an error the output string may hold a partial
 * statement and must be dropped.
 */
#include "libs/query-builder/builder/expr.h"

#include "platform/core/numbers.h"

namespace query_builder::builder {

using common::Operand;
using platform::Error;
using platform::Status;

// Keeps empty parts, so "a..b" gives "a", "", "b" and an empty path gives one empty part. The
// result always has one part more than the path has dots.
std::vector<std::string> SplitDots(std::string_view path) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = path.find('.', start);
    parts.emplace_back(path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

namespace {

// Function names are written unquoted, so they are limited to ASCII letters, digits and
// underscore. "SUM(x)" fails at the parenthesis, and an empty word fails as well.
bool IsFunctionWord(std::string_view word) {
  if (word.empty()) return false;
  for (char c : word) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Appends a value as a SQL literal. Lists recurse, so a nested list gets its own parentheses, an
// empty one becomes (), and a null element is written as NULL.
Status RenderOperand(const Operand& v, std::string& out) {
  if (v.is_null()) {
    out += "NULL";
  } else if (const bool* b = v.get<bool>()) {
    // Reached for ordered comparisons and list elements. Eq and Neq handle a lone boolean
    // themselves, with IS TRUE or IS FALSE.
    out += *b ? "1" : "0";
  } else if (const double* d = v.get<double>()) {
    // Numbers are written without an exponent here, unlike in PlainText: 1e21 comes out as 1
    // followed by 21 zeros.
    out += platform::FormatDoublePlain(*d);
  } else if (const auto* exact = v.get<common::ExactNumber>()) {
    // The digits are copied as they stand, because a detour through double could round them.
    out += exact->digits;
  } else if (const std::string* s = v.get<std::string>()) {
    out += QuoteText(*s);
  } else if (const auto* list = v.get<Operand::List>()) {
    out += '(';
    for (size_t i = 0; i < list->size(); ++i) {
      if (i > 0) out += ", ";
      if (auto st = RenderOperand((*list)[i], out); !st.ok()) return st;
    }
    out += ')';
  } else if (const auto* scalars = v.get<common::ScalarList>()) {
    // Room for the usual list at once (about its JSON text, with ", " between elements): a
    // long list is written without copying the statement as it grows. Pages reserved and
    // never written cost no memory.
    const auto& items = *scalars->items;
    out.reserve(out.size() + items.text_bytes() + 2 * items.size() + 2);
    out += '(';
    Status st;
    bool first = true;
    items.ForEach([&](const platform::json::Scalars::Element& e) {
      if (!first) out += ", ";
      first = false;
      // The callback has no way to end the walk, so st keeps the first error and the elements
      // after it are not rendered.
      if (st.ok()) st = RenderOperand(Operand::FromJson(e.value()), out);
    });
    if (!st.ok()) return st;
    out += ')';
  } else if (const auto* texts = v.get<common::TextList>()) {
    out += '(';
    for (size_t i = 0; i < texts->items.size(); ++i) {
      if (i > 0) out += ", ";
      out += QuoteText(texts->items[i]);
    }
    out += ')';
  } else if (const auto* date = v.get<common::Date>()) {
    out += QuoteText(date->value);
  } else {
    // An object ends up here, as SQL has no literal for it.
    return Error::New("builder: cannot encode value " + PlainText(v) + " as SQL");
  }
  return platform::OkStatus();
}

}  // namespace

// Returns a complete literal including its quotes, so callers must not add their own.
std::string QuoteText(std::string_view s) {
  std::string out;
  // The length 3 is needed because the searched set contains a NUL, which would otherwise end it
  // early.
  if (s.find_first_of(std::string_view("\\\0\x1a", 3)) != std::string_view::npos) {
    // A backslash reads differently with and without NO_BACKSLASH_ESCAPES: such a text is
    // written as hexadecimal digits of its bytes (the connection speaks utf8mb4).
    static constexpr char kHex[] = "0123456789ABCDEF";
    // Two digits per byte, plus 11 characters of prefix and the closing quote.
    out.reserve(s.size() * 2 + 12);
    out += "_utf8mb4 X'";
    for (char ch : s) {
      // A plain char may be negative for bytes from 0x80 up, and the shift would then index
      // outside the table. The byte 0x5C gives kHex[5] and kHex[12], that is 5C.
      auto c = static_cast<unsigned char>(ch);
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
    out += '\'';
    return out;
  }
  // Otherwise only the quote needs care, and a doubled quote reads the same in every mode.
  out.reserve(s.size() + 2);
  out += '\'';
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

// Makes one identifier from one part. A dot gets no special treatment, so a path has to be split
// before it comes here.
std::string QuoteIdent(std::string_view part) {
  std::string out;
  out.reserve(part.size() + 2);
  out += '`';
  for (char c : part) {
    if (c == '`') out += '`';
    out += c;
  }
  out += '`';
  return out;
}

// Readable form for error messages and LIKE patterns, not for use as SQL: strings are unquoted, so
// a list of 1 and "a" reads [1 a], the same as a list holding the single text "1 a".
std::string PlainText(const Operand& v) {
  if (v.is_null()) return "<nil>";
  if (const bool* b = v.get<bool>()) return *b ? "true" : "false";
  if (const double* d = v.get<double>()) return platform::FormatDoubleGeneral(*d);
  if (const auto* exact = v.get<common::ExactNumber>()) return exact->digits;
  if (const std::string* s = v.get<std::string>()) return *s;
  if (const auto* date = v.get<common::Date>()) return date->value;
  std::string out;
  if (const auto* list = v.get<Operand::List>()) {
    out += '[';
    for (size_t i = 0; i < list->size(); ++i) {
      if (i > 0) out += ' ';
      out += PlainText((*list)[i]);
    }
    out += ']';
  } else if (const auto* scalars = v.get<common::ScalarList>()) {
    out += '[';
    bool first = true;
    scalars->items->ForEach([&](const platform::json::Scalars::Element& e) {
      if (!first) out += ' ';
      first = false;
      out += PlainText(Operand::FromJson(e.value()));
    });
    out += ']';
  } else if (const auto* texts = v.get<common::TextList>()) {
    out += '[';
    for (size_t i = 0; i < texts->items.size(); ++i) {
      if (i > 0) out += ' ';
      out += texts->items[i];
    }
    out += ']';
  } else if (const auto* obj = v.get<Operand::Object>()) {
    out += "map[";
    bool first = true;
    for (const auto& [k, m] : *obj) {
      if (!first) out += ' ';
      first = false;
      out += k + ":" + PlainText(m);
    }
    out += ']';
  }
  return out;
}

// Splits a path with one or two dots; other paths stay one identifier, so a.b.c.d is quoted as a
// whole. Use IdentParts when a part may itself contain a dot.
Expr Expr::Ident(std::string_view dotted_path) {
  auto parts = SplitDots(dotted_path);
  if (parts.size() == 2 || parts.size() == 3) return IdentParts(std::move(parts));
  return IdentParts({std::string(dotted_path)});
}

// Lets one tree appear in several places, each with its own table names, without copying it. The
// aliases may be null, but the expression may not, since IsEmpty and rendering both dereference
// it.
Expr Expr::Shared(std::shared_ptr<const Expr> e, std::shared_ptr<const TableAliases> aliases) {
  Expr out;
  out.kind_ = Kind::kShared;
  out.shared_ = std::make_shared<const SharedPart>(SharedPart{std::move(e), std::move(aliases)});
  return out;
}

// Chain of the alias maps in force. Its links live on the stack of the RenderIn calls that opened
// them, so a Scope must not be kept beyond the render.
struct Expr::Scope {
  const TableAliases* aliases;
  const Scope* outer;
};

Expr Expr::IdentParts(std::vector<std::string> parts) {
  Expr e;
  e.kind_ = Kind::kIdent;
  e.parts_ = std::move(parts);
  return e;
}

Expr Expr::Literal(Operand value) {
  Expr e;
  e.kind_ = Kind::kLiteral;
  e.value_ = std::move(value);
  return e;
}

Expr Expr::List(std::vector<Expr> items) {
  Expr e;
  e.kind_ = Kind::kList;
  e.args_ = std::move(items);
  return e;
}

Expr Expr::Cast(Expr inner, std::string type) {
  Expr e;
  e.kind_ = Kind::kCast;
  e.text_ = std::move(type);
  e.args_ = {std::move(inner)};
  return e;
}

// The arguments fill the question marks of the text from left to right.
Expr Expr::Fragment(std::string text, std::vector<Expr> args) {
  Expr e;
  e.kind_ = Kind::kFragment;
  e.text_ = std::move(text);
  e.args_ = std::move(args);
  return e;
}

Expr Expr::Compare(Expr left, std::string op, Expr right) {
  Expr e;
  e.kind_ = Kind::kCompare;
  e.text_ = std::move(op);
  e.args_ = {std::move(left), std::move(right)};
  return e;
}

// Empty members are allowed and are dropped when rendering, so callers can pass optional
// conditions without testing them.
Expr Expr::And(std::vector<Expr> members) {
  Expr e;
  e.kind_ = Kind::kAnd;
  e.args_ = std::move(members);
  return e;
}

Expr Expr::Or(std::vector<Expr> members) {
  Expr e;
  e.kind_ = Kind::kOr;
  e.args_ = std::move(members);
  return e;
}

// The word is not checked here; an unsuitable one makes rendering fail.
Expr Expr::Func(std::string word, std::vector<Expr> args) {
  Expr e;
  e.kind_ = Kind::kFunc;
  e.text_ = std::move(word);
  e.args_ = std::move(args);
  return e;
}

Expr Expr::Alias(Expr inner, std::string alias) {
  Expr e;
  e.kind_ = Kind::kAlias;
  e.text_ = std::move(alias);
  e.args_ = {std::move(inner)};
  return e;
}

// The statement is held by a shared pointer to const, so copies of the expression share it.
Expr Expr::Subquery(Statement stmt, std::string alias) {
  Expr e;
  e.kind_ = Kind::kSubquery;
  e.text_ = std::move(alias);
  e.sub_ = std::make_shared<const Statement>(std::move(stmt));
  return e;
}

Expr Expr::Order(Expr inner, bool ascending) {
  Expr e;
  e.kind_ = Kind::kOrder;
  e.ascending_ = ascending;
  e.args_ = {std::move(inner)};
  return e;
}

namespace {
// Covers each operand kind that RenderOperand writes in its own parentheses. A new list kind has
// to be added in both places, or IN would wrap it twice.
bool IsList(const Operand& v) {
  return v.get<Operand::List>() != nullptr || v.get<common::ScalarList>() != nullptr ||
         v.get<common::TextList>() != nullptr;
}
}  // namespace

// Null and booleans are handled first because they need IS: a comparison with = NULL is never true
// in SQL. A list turns the equality into IN.
Expr Expr::Eq(Expr c, const Operand& v) {
  if (v.is_null()) return IsNull(std::move(c));
  if (const bool* b = v.get<bool>()) return Compare(std::move(c), "IS", Fragment(*b ? "TRUE" : "FALSE"));
  if (IsList(v)) return Compare(std::move(c), "IN", Literal(v));
  return Compare(std::move(c), "=", Literal(v));
}

// Mirrors Eq and adds nothing for NULL rows, which != and NOT IN leave out; a caller that wants
// them has to OR in IsNull.
Expr Expr::Neq(Expr c, const Operand& v) {
  if (v.is_null()) return IsNotNull(std::move(c));
  if (const bool* b = v.get<bool>()) return Compare(std::move(c), "IS NOT", Fragment(*b ? "TRUE" : "FALSE"));
  if (IsList(v)) return Compare(std::move(c), "NOT IN", Literal(v));
  return Compare(std::move(c), "!=", Literal(v));
}

// A list literal brings its own parentheses, so only a single value is wrapped: 'x' becomes IN
// ('x'), while 1 and 2 give IN (1, 2).
Expr Expr::In(Expr c, Operand v) {
  if (IsList(v)) return Compare(std::move(c), "IN", Literal(std::move(v)));
  return Compare(std::move(c), "IN", List({Literal(std::move(v))}));
}

// A NULL left inside the list would keep NOT IN from ever being true, so callers take NULLs out
// beforehand.
Expr Expr::NotIn(Expr c, Operand v) {
  if (IsList(v)) return Compare(std::move(c), "NOT IN", Literal(std::move(v)));
  return Compare(std::move(c), "NOT IN", List({Literal(std::move(v))}));
}

// An AND or OR counts as empty when its members are, at whatever depth. Rendering relies on this
// to leave out WHERE and stray connectives.
bool Expr::IsEmpty() const {
  switch (kind_) {
    case Kind::kEmpty: return true;
    case Kind::kAnd:
    case Kind::kOr:
      for (const auto& m : args_) {
        if (!m.IsEmpty()) return false;
      }
      return true;
    case Kind::kShared: return shared_->expr->IsEmpty();
    default: return false;
  }
}

platform::Result<std::string> Expr::Render() const {
  std::string out;
  if (auto st = RenderTo(out); !st.ok()) return st.error();
  return out;
}

namespace {

// Writes identifier parts (empty ones left out; a last part "*" bare).
Status RenderIdent(const std::vector<std::string>& parts, std::string& out) {
  bool any = false;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].empty()) continue;
    if (any) out += '.';
    any = true;
    // The star is bare only as the last part, so {"t", "*"} gives `t`.*; elsewhere it is quoted
    // like a name.
    if (i + 1 == parts.size() && parts[i] == "*") {
      out += '*';
    } else {
      out += QuoteIdent(parts[i]);
    }
  }
  // Catches a missing name here instead of producing broken SQL.
  if (!any) return Error::New("builder: empty identifier");
  return platform::OkStatus();
}

}  // namespace

Status Expr::RenderTo(std::string& out, int* auto_alias) const { return RenderIn(out, auto_alias, nullptr); }

Status Expr::RenderIn(std::string& out, int* auto_alias, const Scope* scope) const {
  // Children get no alias counter, so automatic names go to subqueries standing directly in FROM
  // and not to those nested within other expressions.
  auto render = [&](const Expr& e) { return e.RenderIn(out, nullptr, scope); };
  switch (kind_) {
    case Kind::kEmpty:
      return platform::OkStatus();
    case Kind::kIdent: {
      if (scope == nullptr) return RenderIdent(parts_, out);
      // Each alias map in force, innermost first, may replace the table qualifier.
      std::vector<std::string> parts;
      // Empty parts are removed first, so that {"", "orders", "id"} is looked up under {"orders"}.
      for (const auto& p : parts_) {
        if (!p.empty()) parts.push_back(p);
      }
      bool replaced = false;
      // With {shop, sales} mapped to median_table, shop.sales.region becomes median_table.region.
      // The next outer map is then asked about median_table, so replacements can chain.
      for (const Scope* s = scope; s != nullptr && parts.size() >= 2; s = s->outer) {
        std::vector<std::string> qualifier(parts.begin(), parts.end() - 1);
        if (auto it = s->aliases->find(qualifier); it != s->aliases->end()) {
          parts = {it->second, parts.back()};
          replaced = true;
        }
      }
      return RenderIdent(replaced ? parts : parts_, out);
    }
    case Kind::kShared: {
      if (!shared_->aliases) return shared_->expr->RenderIn(out, auto_alias, scope);
      // The new map is placed in front of those already in force and is dropped when this call
      // returns.
      const Scope inner{shared_->aliases.get(), scope};
      return shared_->expr->RenderIn(out, auto_alias, &inner);
    }
    case Kind::kLiteral:
      return RenderOperand(value_, out);
    case Kind::kList:
      out += '(';
      for (size_t i = 0; i < args_.size(); ++i) {
        if (i > 0) out += ", ";
        if (auto st = render(args_[i]); !st.ok()) return st;
      }
      out += ')';
      return platform::OkStatus();
    case Kind::kCast:
      out += "CAST(";
      if (auto st = render(args_[0]); !st.ok()) return st;
      out += " AS " + text_ + ")";
      return platform::OkStatus();
    case Kind::kFragment: {
      size_t next = 0;
      for (char c : text_) {
        // Question marks beyond the last argument are copied as text. An argument's own output is
        // not scanned again, so a question mark inside a value stays as it is.
        if (c == '?' && next < args_.size()) {
          if (auto st = render(args_[next++]); !st.ok()) return st;
        } else {
          out += c;
        }
      }
      return platform::OkStatus();
    }
    case Kind::kCompare:
      out += '(';
      if (auto st = render(args_[0]); !st.ok()) return st;
      out += ' ' + text_ + ' ';
      if (auto st = render(args_[1]); !st.ok()) return st;
      out += ')';
      return platform::OkStatus();
    case Kind::kAnd:
    case Kind::kOr: {
      std::vector<const Expr*> members;
      for (const auto& m : args_) {
        // Members are filtered before the parentheses are written. Two or more are joined, a
        // single one is rendered without extra parentheses, and none leaves no output.
        if (!m.IsEmpty()) members.push_back(&m);
      }
      if (members.empty()) return platform::OkStatus();
      if (members.size() == 1) return render(*members[0]);
      const char* sep = kind_ == Kind::kAnd ? " AND " : " OR ";
      out += '(';
      for (size_t i = 0; i < members.size(); ++i) {
        if (i > 0) out += sep;
        if (auto st = render(*members[i]); !st.ok()) return st;
      }
      out += ')';
      return platform::OkStatus();
    }
    case Kind::kFunc:
      if (!IsFunctionWord(text_)) return Error::New("builder: invalid function name \"" + text_ + "\"");
      out += text_ + "(";
      for (size_t i = 0; i < args_.size(); ++i) {
        if (i > 0) out += ", ";
        if (auto st = render(args_[i]); !st.ok()) return st;
      }
      out += ')';
      return platform::OkStatus();
    case Kind::kAlias:
      if (auto st = render(args_[0]); !st.ok()) return st;
      out += " AS ";
      // The alias is passed as one part, so a dot in it is quoted with the rest, and an empty
      // alias is an error.
      return RenderIdent({text_}, out);
    case Kind::kSubquery: {
      // A subquery names its own tables: the aliases in force stop here.
      out += '(';
      if (auto st = sub_->AppendSql(out); !st.ok()) return st;
      out += ')';
      std::string alias = text_;
      // Only unnamed subqueries advance the counter: the first becomes t1 and the next t2, even
      // with named tables between them.
      if (alias.empty() && auto_alias != nullptr) alias = "t" + std::to_string(++*auto_alias);
      if (!alias.empty()) {
        out += " AS ";
        return RenderIdent({alias}, out);
      }
      return platform::OkStatus();
    }
    case Kind::kOrder:
      if (auto st = render(args_[0]); !st.ok()) return st;
      out += ascending_ ? " ASC" : " DESC";
      return platform::OkStatus();
  }
  return platform::OkStatus();
}

platform::Result<std::string> Statement::ToSql() const {
  std::string out;
  if (auto st = AppendSql(out); !st.ok()) return st.error();
  return out;
}

// An error recorded while building is reported before anything is written. The clauses must stay
// in this order, which SQL prescribes.
Status Statement::AppendSql(std::string& out) const {
  if (error) return error;
  if (from.empty()) return Error::New("builder: a statement needs a table to select from");
  out += "SELECT ";
  if (columns.empty()) {
    out += '*';
  } else {
    for (size_t i = 0; i < columns.size(); ++i) {
      if (i > 0) out += ", ";
      if (auto st = columns[i].RenderTo(out); !st.ok()) return st;
    }
  }
  out += " FROM ";
  // Counting starts anew for each statement, so a nested one may use t1 again within its own
  // scope.
  int auto_alias = 0;
  for (size_t i = 0; i < from.size(); ++i) {
    if (i > 0) out += ", ";
    if (auto st = from[i].RenderTo(out, &auto_alias); !st.ok()) return st;
  }
  for (const auto& j : joins) {
    out += " " + j.kind + " ";
    if (auto st = j.table.RenderTo(out); !st.ok()) return st;
    out += " ON ";
    if (auto st = j.on.RenderTo(out); !st.ok()) return st;
  }
  // Asks IsEmpty rather than testing for a missing expression, since an AND of empty members would
  // leave WHERE with nothing after it.
  if (!where.IsEmpty()) {
    out += " WHERE ";
    if (auto st = where.RenderTo(out); !st.ok()) return st;
  }
  // Writes the keyword only when there are items, so an unused clause leaves no trace.
  auto list = [&](const char* keyword, const std::vector<Expr>& items) -> Status {
    if (items.empty()) return platform::OkStatus();
    out += keyword;
    for (size_t i = 0; i < items.size(); ++i) {
      if (i > 0) out += ", ";
      if (auto st = items[i].RenderTo(out); !st.ok()) return st;
    }
    return platform::OkStatus();
  };
  if (auto st = list(" GROUP BY ", group_by); !st.ok()) return st;
  if (auto st = list(" ORDER BY ", order_by); !st.ok()) return st;
  // Zero is treated like an absent value for both limit and offset, so LIMIT 0 cannot be requested
  // this way.
  if (limit && *limit != 0) out += " LIMIT " + std::to_string(*limit);
  if (offset && *offset != 0) out += " OFFSET " + std::to_string(*offset);
  return platform::OkStatus();
}

}  // namespace query_builder::builder
