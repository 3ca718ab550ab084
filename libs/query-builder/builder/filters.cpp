/*
 * Turns a tree of rule filters into one SQL condition. makeFiltersDeep walks a filter list and
 * calls itself for a node with children; a leaf goes to makeFilterExpr, which picks the expression
 * by action name. IN and NIN go on to makeInExpr and makeNinExpr, which take nulls out of the list
 * because SQL's IN cannot match NULL. An empty expression means "no condition": the leaf is
 * skipped, not reported as an error. The operand's kind (text, TextList, ScalarList,
 * Operand::List) decides which branch runs, so a change for one kind may be needed for the others.
 */
#include <algorithm>
#include <cctype>

#include "libs/query-builder/builder/builder.h"

namespace query_builder::builder {

using common::Operand;

namespace {

// Bounds are checked here, so a caller may ask for a range past the end and get false;
// IsDatetimeText relies on this after each separator.
bool Digits(std::string_view s, size_t from, size_t n) {
  if (from + n > s.size()) return false;
  for (size_t i = from; i < from + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

// Tests neither characters nor bounds: the range must already be known to hold digits. Callers
// pass at most four, so the int cannot overflow.
int Num(std::string_view s, size_t from, size_t n) {
  int v = 0;
  for (size_t i = from; i < from + n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

// YYYY-MM-DD naming a real day.
bool IsDateText(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  if (!Digits(s, 0, 4) || !Digits(s, 5, 2) || !Digits(s, 8, 2)) return false;
  int y = Num(s, 0, 4), m = Num(s, 5, 2), d = Num(s, 8, 2);
  if (m < 1 || m > 12 || d < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int max = kDays[m - 1];
  // Century years are leap only when divisible by 400: 2000-02-29 passes, 1900-02-29 fails against
  // a maximum of 28.
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (m == 2 && leap) max = 29;
  return d <= max;
}

// Date "T" hour(1-2 digits, 0-23) ":" mm ( ":" ss [.,] ddd "Z" )?
bool IsDatetimeText(std::string_view s) {
  if (s.size() < 10 || !IsDateText(s.substr(0, 10))) return false;
  if (s.size() < 11 || s[10] != 'T') return false;
  size_t p = 11;
  size_t hour_len = 0;
  // Counts up to three digits so that a third one is seen and refused: T9:30 gives 1, T09:30 gives
  // 2, T123:30 gives 3 and fails.
  while (p + hour_len < s.size() && hour_len < 3 && std::isdigit(static_cast<unsigned char>(s[p + hour_len]))) {
    ++hour_len;
  }
  if (hour_len < 1 || hour_len > 2) return false;
  if (Num(s, p, hour_len) > 23) return false;
  p += hour_len;
  if (p >= s.size() || s[p] != ':' || !Digits(s, p + 1, 2)) return false;
  p += 3;
  if (p == s.size()) return true;  // date, T, hour, minutes
  if (s[p] != ':' || !Digits(s, p + 1, 2)) return false;
  p += 3;
  // Once seconds are present, the three-digit fraction and the final Z are required:
  // 2024-01-05T09:30:15.123Z passes, 2024-01-05T09:30:15 does not.
  if (p >= s.size() || (s[p] != '.' && s[p] != ',') || !Digits(s, p + 1, 3)) return false;
  p += 4;
  return p + 1 == s.size() && s[p] == 'Z';
}

bool IsTextMatch(std::string_view action) {
  static constexpr std::string_view kActions[] = {
      "LIKE",     "NLIKE",     "LIKE_I",     "NLIKE_I",     "START_LIKE", "NSTART_LIKE",
      "START_LIKE_I", "NSTART_LIKE_I", "END_LIKE", "NEND_LIKE", "END_LIKE_I", "NEND_LIKE_I"};
  for (auto a : kActions) {
    if (a == action) return true;
  }
  return false;
}

// The text-match condition for one of the LIKE actions on the plain column.
Expr TextMatch(std::string_view action, Expr column, const Operand& v, const BuildOptions& opts) {
  // The positive names start with L, S or E, so a leading N can only mean negation. NSTART_LIKE_I
  // is cut to START_LIKE_I, then START_LIKE, and written as NOT LIKE; NLIKE is written as NOT LIKE
  // BINARY.
  bool negate = action[0] == 'N';
  std::string_view base = negate ? action.substr(1) : action;
  bool insensitive = base.size() >= 2 && base.substr(base.size() - 2) == "_I";
  if (insensitive) base = base.substr(0, base.size() - 2);
  // In a pattern the backslash escapes the next character: double it so that a backslash in
  // the operand matches a backslash. `%` and `_` stay wildcards.
  std::string text;
  for (char c : PlainText(v)) {
    if (c == '\\') text += '\\';
    text += c;
  }
  std::string pattern;
  if (base == "START_LIKE") {
    pattern = text + "%";
  } else if (base == "END_LIKE") {
    pattern = "%" + text;
  } else {
    pattern = "%" + text + "%";
  }
  std::string op = std::string(negate ? "NOT " : "") + "LIKE" + (insensitive ? "" : " BINARY");
  Expr right = Expr::Literal(Operand(pattern));
  // A pattern with an escaped backslash names its escape character: without one, a server in
  // NO_BACKSLASH_ESCAPES mode may take none.
  if (text.find('\\') != std::string::npos) right = Expr::Fragment("? ESCAPE _utf8mb4 X'5C'", {std::move(right)});
  return Expr::Compare(Expr::Cast(std::move(column), opts.TextType), op, std::move(right));
}

// The two elements of a range operand, if it has exactly two.
std::optional<std::pair<Operand, Operand>> RangeBounds(const Operand& v) {
  // A list can arrive in three forms; one not handled here would lose its condition, since
  // makeFilterExpr yields nothing without bounds. The bounds keep the operand's order and are not
  // sorted.
  if (const auto* list = v.get<Operand::List>(); list && list->size() == 2) return std::make_pair((*list)[0], (*list)[1]);
  if (const auto* scalars = v.get<common::ScalarList>(); scalars && scalars->items->size() == 2) {
    return std::make_pair(Operand::FromJson(scalars->items->At(0)), Operand::FromJson(scalars->items->At(1)));
  }
  if (const auto* texts = v.get<common::TextList>(); texts && texts->items.size() == 2) {
    return std::make_pair(Operand(texts->items[0]), Operand(texts->items[1]));
  }
  return std::nullopt;
}

}  // namespace

// A list is usable only when it is non-empty and its elements are usable, so a nested empty list
// spoils the outer one. Empty text is usable, while a Date with empty text is not.
bool IsValidValue(const Operand& v) {
  if (v.is_null()) return false;
  if (const auto* d = v.get<common::Date>()) return !d->value.empty();
  if (const auto* list = v.get<Operand::List>()) {
    if (list->empty()) return false;
    for (const auto& e : *list) {
      if (!IsValidValue(e)) return false;
    }
    return true;
  }
  if (const auto* scalars = v.get<common::ScalarList>()) return !scalars->items->empty() && !scalars->items->has_null();
  if (const auto* texts = v.get<common::TextList>()) return !texts->items.empty();
  return true;
}

// Makes makeFilterExpr cast the column to the date type. One entry that is not a real day fails
// the whole TextList, so a mixed list is compared without the cast.
bool IsValueDate(const Operand& v) {
  if (const auto* s = v.get<std::string>()) return IsDateText(*s);
  if (const auto* texts = v.get<common::TextList>()) {
    if (texts->items.empty()) return false;
    for (const auto& t : texts->items) {
      if (!IsDateText(t)) return false;
    }
    return true;
  }
  return false;
}

bool IsValueDatetime(const Operand& v) {
  const auto* s = v.get<std::string>();
  return s != nullptr && IsDatetimeText(*s);
}

namespace {

bool HasNull(const Operand::List& items) {
  return std::any_of(items.begin(), items.end(), [](const Operand& o) { return o.is_null(); });
}

bool AllValid(const Operand::List& items) {
  return std::all_of(items.begin(), items.end(), [](const Operand& o) { return IsValidValue(o); });
}

}  // namespace

// Fills each gap with the last element, so the order changes: [null, 1, 2] becomes [2, 1]. The
// walk stops at the first unusable element and may leave later nulls in place, so callers must
// test usable before reading items.
FilteredList filterNull(Operand::List items) {
  FilteredList out;
  size_t i = 0;
  while (i < items.size()) {
    if (items[i].is_null()) {
      items[i] = std::move(items.back());
      items.pop_back();
      out.had_null = true;
      continue;  // examine the same position again
    }
    if (!IsValidValue(items[i])) {
      out.usable = false;
      break;
    }
    ++i;
  }
  out.items = std::move(items);
  return out;
}

// Gives the order the Operand::List overload would, without an Operand per element. For [null, 1,
// null, 2] the flags shrink to end = 2, fill holds the position of 2, and the result is [2, 1].
common::ScalarList filterNull(const platform::json::Scalars& items) {
  using platform::json::Scalars;
  // filterNull's swaps played on which elements are null decide where the list ends; the
  // non-null elements from there on fill the places of the nulls before it, the last first.
  std::vector<bool> null;
  null.reserve(items.size());
  items.ForEach([&](const Scalars::Element& e) { null.push_back(e.kind() == Scalars::Kind::kNull); });
  std::vector<bool> swapped = null;
  size_t end = swapped.size();
  for (size_t i = 0; i < end;) {
    if (swapped[i]) {
      swapped[i] = swapped[end - 1];
      --end;
    } else {
      ++i;
    }
  }
  std::vector<size_t> fill;  // where those elements start, in the list's order
  size_t k = 0;
  items.ForEach([&](const Scalars::Element& e) {
    if (k >= end && !null[k]) fill.push_back(e.at());
    ++k;
  });
  Scalars::Builder out;
  k = 0;
  items.ForEach([&](const Scalars::Element& e) {
    if (k < end) {
      if (!null[k]) {
        out.Add(e);
      } else {
        // fill cannot run out: end equals the number of non-null elements, so there are as many
        // nulls before it as non-null elements from it on.
        out.Add(items.ElementAt(fill.back()));
        fill.pop_back();
      }
    }
    ++k;
  });
  return common::ScalarList{out.Done()};
}

// A list with nulls is split: [1, null] gives c IN (1) OR c IS NULL, and nulls alone give just IS
// NULL. An unusable element in an Operand::List drops the whole condition.
Expr makeInExpr(Expr c, const Operand& v, const BuildOptions& opts) {
  if (!opts.ParseDateExpr.empty()) {
    if (IsValueDatetime(v)) {
      return Expr::Compare(std::move(c), "=", Expr::Fragment(opts.ParseDateExpr, {Expr::Literal(v)}));
    }
    if (const auto* texts = v.get<common::TextList>(); texts && !texts->items.empty()) {
      // One text that is not a datetime sends the whole list to the plain IN further down, so
      // parsed and plain items are never mixed.
      bool all = true;
      for (const auto& t : texts->items) all = all && IsDatetimeText(t);
      if (all) {
        std::vector<Expr> items;
        for (const auto& t : texts->items) items.push_back(Expr::Fragment(opts.ParseDateExpr, {Expr::Literal(Operand(t))}));
        return Expr::Compare(std::move(c), "IN", Expr::List(std::move(items)));
      }
    }
  }
  if (const auto* scalars = v.get<common::ScalarList>()) {
    // The usual list: shared with the expression as it is; scalars other than null are all
    // usable.
    if (!scalars->items->has_null()) return Expr::In(std::move(c), v);
    common::ScalarList rest = filterNull(*scalars->items);
    if (rest.items->empty()) return Expr::IsNull(std::move(c));
    // c is copied into both members; moving it into the first would leave the second without its
    // column.
    return Expr::Or({Expr::In(c, Operand(std::move(rest))), Expr::IsNull(c)});
  }
  if (const auto* list = v.get<Operand::List>()) {
    if (!HasNull(*list)) {
      // The usual list: taken as it is (one copy, into the expression), not filtered.
      if (!AllValid(*list)) return Expr::Empty();
      return Expr::In(std::move(c), v);
    }
    FilteredList f = filterNull(*list);
    if (!f.usable) return Expr::Empty();
    if (f.items.empty()) return Expr::IsNull(std::move(c));
    return Expr::Or({Expr::In(c, Operand(std::move(f.items))), Expr::IsNull(c)});
  }
  if (v.is_null()) return Expr::IsNull(std::move(c));
  if (IsValidValue(v)) return Expr::In(std::move(c), v);
  return Expr::Empty();
}

// NOT IN is not true for a NULL column, so a list without null adds IS NULL to keep those rows:
// [1, 2] gives c NOT IN (1, 2) OR c IS NULL. A null in the list excludes them, so [1, null] gives
// c NOT IN (1) alone.
Expr makeNinExpr(Expr c, const Operand& v) {
  if (const auto* scalars = v.get<common::ScalarList>()) {
    if (!scalars->items->has_null()) return Expr::Or({Expr::NotIn(c, v), Expr::IsNull(c)});
    common::ScalarList rest = filterNull(*scalars->items);
    if (rest.items->empty()) return Expr::IsNotNull(std::move(c));
    return Expr::NotIn(std::move(c), Operand(std::move(rest)));
  }
  if (const auto* list = v.get<Operand::List>()) {
    if (!HasNull(*list)) {
      if (!AllValid(*list)) return Expr::Empty();
      return Expr::Or({Expr::NotIn(c, v), Expr::IsNull(c)});
    }
    FilteredList f = filterNull(*list);
    if (!f.usable) return Expr::Empty();
    if (f.items.empty()) return Expr::IsNotNull(std::move(c));
    return Expr::NotIn(std::move(c), Operand(std::move(f.items)));
  }
  if (v.is_null()) return Expr::IsNotNull(std::move(c));
  if (IsValidValue(v)) return Expr::Or({Expr::NotIn(c, v), Expr::IsNull(c)});
  return Expr::Empty();
}

Expr makeFilterExpr(const common::RuleFilter& filter, const BuildOptions& opts) {
  // With an empty TableName the path starts with a dot, and Ident leaves the empty part out:
  // ".price" names just the column price.
  const Expr plain = Expr::Ident(filter.ColumnPath());
  const Operand& v = filter.Value;
  const std::string& a = filter.Action;
  // Text matching casts the plain column to text, also for a date operand.
  if (IsTextMatch(a)) return TextMatch(a, plain, v, opts);
  Expr c = IsValueDate(v) ? Expr::Cast(plain, opts.DateType) : plain;
  if (a == "EQ") return Expr::Eq(c, v);
  if (a == "NEQ") {
    if (v.is_null()) return Expr::IsNotNull(c);
    // An inequality is not true for a NULL column, so IS NULL is added to keep those rows.
    return Expr::Or({Expr::Neq(c, v), Expr::IsNull(c)});
  }
  if (a == "GT") return Expr::Compare(c, ">", Expr::Literal(v));
  if (a == "GTE") return Expr::Compare(c, ">=", Expr::Literal(v));
  if (a == "LT") return Expr::Compare(c, "<", Expr::Literal(v));
  if (a == "LTE") return Expr::Compare(c, "<=", Expr::Literal(v));
  if (a == "IN") return makeInExpr(c, v, opts);
  if (a == "NIN") return makeNinExpr(c, v);
  if (a == "RANGE" || a == "DATE_RANGE" || a == "NRANGE" || a == "NDATE_RANGE") {
    auto bounds = RangeBounds(v);
    if (!bounds) return Expr::Empty();
    // The bounds belong to the range: [10, 20] gives c >= 10 AND c <= 20, and the negated form c <
    // 10 OR c > 20.
    if (a[0] == 'N') {
      return Expr::Or({Expr::Compare(c, "<", Expr::Literal(bounds->first)),
                       Expr::Compare(c, ">", Expr::Literal(bounds->second))});
    }
    return Expr::And({Expr::Compare(c, ">=", Expr::Literal(bounds->first)),
                      Expr::Compare(c, "<=", Expr::Literal(bounds->second))});
  }
  return Expr::Empty();
}

// ands collects the current run and an "or" closes it into ors, so AND binds tighter. Logical
// links an entry to the next one: A (or), B (and), C gives A OR (B AND C), and the last entry's
// Logical has no effect.
Expr makeFiltersDeep(const std::vector<common::RuleFilter>& filters, const BuildOptions& opts) {
  std::vector<Expr> ors;
  std::vector<Expr> ands;
  for (size_t i = 0; i < filters.size(); ++i) {
    const auto& node = filters[i];
    // A group always yields a condition (possibly an empty list, which still splits the OR);
    // a leaf yields one unless its action gives none.
    Expr cond;
    // Children take precedence: the node's own Action and Value are then ignored.
    if (!node.Child.empty()) {
      cond = makeFiltersDeep(node.Child, opts);
    } else if (!node.Action.empty()) {
      cond = makeFilterExpr(node, opts);
      if (cond.kind() == Expr::Kind::kEmpty) continue;
    } else {
      continue;
    }
    std::string prev;
    if (i > 0) {
      prev = filters[i - 1].Logical;
      // Case is folded so that OR and or both split; another word, or none, joins with AND.
      for (auto& ch : prev) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    if (i > 0 && prev == "or") {
      ors.push_back(Expr::And(std::move(ands)));
      // A moved-from vector has no guaranteed content, so it is emptied explicitly for the next
      // run.
      ands.clear();
    }
    ands.push_back(std::move(cond));
  }
  // The last run has no "or" after it to close it. An empty filter list ends as an OR over one
  // empty AND.
  ors.push_back(Expr::And(std::move(ands)));
  return Expr::Or(std::move(ors));
}

}  // namespace query_builder::builder
