#include <cctype>
#include <charconv>
#include <istream>
#include <nlohmann/json.hpp>

#include <unordered_map>

#include "platform/core/utf8.h"
#include "platform/json/record_read.h"
#include "platform/json/stream_reader.h"

namespace platform::json {
namespace {

// The deepest nesting of arrays and objects in `body` (strings skipped), stopping early
// once `limit` is passed.
int NestingDepth(std::string_view body, int limit) {
  int depth = 0, max = 0;
  bool in_string = false;
  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max) {
        max = depth;
        if (max > limit) return max;
      }
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return max;
}

// The parser's message without the text it last read ("…; last read: '<bytes>'; expected …"):
// a body cut short ends in whatever it held last, often a password, and the message is
// logged and shipped. The position and the kind of fault stay.
std::string WithoutLastRead(std::string msg) {
  static constexpr std::string_view kLastRead = "; last read: '";
  static constexpr std::string_view kExpected = "'; expected ";
  const auto from = msg.find(kLastRead);
  if (from == std::string::npos) return msg;
  const auto expected = msg.rfind(kExpected);
  std::string tail = expected != std::string::npos && expected > from ? msg.substr(expected + 1) : std::string();
  msg.resize(from);
  return msg + tail;
}

std::string CleanParseMessage(const std::string& what) {
  // "[json.exception.parse_error.101] parse error at line 1, column 3: …" → "parse error at …"
  if (auto close = what.find("] "); what.rfind("[json.exception.", 0) == 0 && close != std::string::npos) {
    return "invalid JSON: " + WithoutLastRead(what.substr(close + 2));
  }
  return "invalid JSON: " + WithoutLastRead(what);
}

using NJson = nlohmann::ordered_json;

// True for a plain decimal text (no exponent) with more significant digits than a double
// holds: such a number keeps its text beside the double.
bool LosesDigits(std::string_view text) {
  if (text.find_first_of("eE") != std::string_view::npos) return false;
  size_t digits = 0;
  bool leading = true;
  for (char c : text) {
    if (c < '0' || c > '9') continue;
    if (leading && c == '0') continue;
    leading = false;
    ++digits;
  }
  return digits > 15;
}

// Integers a double holds exactly.
constexpr uint64_t kExactIntegers = uint64_t{1} << 53;

// Free-typed numbers, as both readers make them: a double, with the number's own digits kept
// beside it when the double loses some.
Value IntegerValue(int64_t v) {
  if (v < -static_cast<int64_t>(kExactIntegers)) return Value::ExactNumber(static_cast<double>(v), std::to_string(v));
  return Value(static_cast<double>(v));
}
Value UnsignedValue(uint64_t v) {
  if (v > kExactIntegers) return Value::ExactNumber(static_cast<double>(v), std::to_string(v));
  return Value(static_cast<double>(v));
}
Value FloatValue(double v, std::string_view text) {
  return LosesDigits(text) ? Value::ExactNumber(v, std::string(text)) : Value(v);
}

// Accepts every event: the parser alone checks the text (its messages for bad input are kept
// word for word); the tape is written afterwards from text known to be good. Counts the words
// the tape will take: one a value or key, two a container.
struct Checker {
  bool null() { return ++words, true; }
  bool boolean(bool) { return ++words, true; }
  bool number_integer(int64_t) { return ++words, true; }
  bool number_unsigned(uint64_t) { return ++words, true; }
  bool number_float(double, const std::string&) { return ++words, true; }
  bool string(std::string&) { return ++words, true; }
  bool binary(NJson::binary_t&) { return ++words, true; }
  bool start_object(size_t) { return words += 2, true; }
  bool key(std::string&) { return ++words, true; }
  bool end_object() { return true; }
  bool start_array(size_t) { return words += 2, true; }
  bool end_array() { return true; }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& e) {
    error = e.what();
    return false;
  }
  std::string error;
  size_t words = 0;
};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsNumberChar(char c) { return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }

// The kind the parser gives a number's text: an integer without sign that fits 64 bits is
// unsigned, a negative one that fits is signed, anything else (a fraction, an exponent, more
// digits) is floating-point.
Document::Kind NumberKind(std::string_view t) {
  if (t.find_first_of(".eE") != std::string_view::npos) return Document::Kind::kFloat;
  if (t[0] == '-') {
    int64_t v;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    return ec == std::errc() ? Document::Kind::kInteger : Document::Kind::kFloat;
  }
  uint64_t v;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  return ec == std::errc() ? Document::Kind::kUnsigned : Document::Kind::kFloat;
}

// Writes the tape of a text the parser accepted.
void WriteTape(Document& doc) {
  const std::string_view t = doc.text;
  // Every value takes at least one byte of the text and at most one word a byte (a container's
  // two words cover its two brackets): reserved once, touched only as far as it is used.
  doc.tape.reserve(t.size() + 2);
  std::vector<uint32_t> open;  // the containers being written
  auto word = [](Document::Kind kind, size_t at) {
    return (static_cast<uint32_t>(kind) << Document::kOffsetBits) | static_cast<uint32_t>(at);
  };
  for (size_t i = 0; i < t.size();) {
    const char c = t[i];
    if (IsSpace(c) || c == ',' || c == ':') {
      ++i;
    } else if (c == '{' || c == '[') {
      open.push_back(static_cast<uint32_t>(doc.tape.size()));
      doc.tape.push_back(word(c == '{' ? Document::Kind::kObject : Document::Kind::kArray, i));
      doc.tape.push_back(0);
      ++i;
    } else if (c == '}' || c == ']') {
      doc.tape[open.back() + 1] = static_cast<uint32_t>(doc.tape.size());
      open.pop_back();
      ++i;
      if (open.empty()) break;
    } else if (c == '"') {
      doc.tape.push_back(word(Document::Kind::kString, i));
      for (++i; t[i] != '"'; ++i) {
        if (t[i] == '\\') ++i;
      }
      ++i;
      if (open.empty()) break;
    } else if (c == 't' || c == 'f' || c == 'n') {
      doc.tape.push_back(word(c == 'n' ? Document::Kind::kNull : Document::Kind::kBool, i));
      i += c == 'f' ? 5 : 4;
      if (open.empty()) break;
    } else {
      size_t end = i;
      while (end < t.size() && IsNumberChar(t[end])) ++end;
      doc.tape.push_back(word(NumberKind(t.substr(i, end - i)), i));
      i = end;
      if (open.empty()) break;
    }
  }
}

std::string_view NumberAt(std::string_view text, size_t at) {
  size_t end = at;
  while (end < text.size() && IsNumberChar(text[end])) ++end;
  return text.substr(at, end - at);
}

uint32_t Hex4(std::string_view t, size_t at) {
  uint32_t v = 0;
  std::from_chars(t.data() + at, t.data() + at + 4, v, 16);
  return v;
}

// The text of the string whose opening quote is at `at`, escapes resolved (the parser has
// checked them, surrogate pairs included).
std::string StringAt(std::string_view t, size_t at) {
  std::string out;
  size_t i = at + 1;
  size_t run = i;
  for (; t[i] != '"'; ++i) {
    if (t[i] != '\\') continue;
    out.append(t.substr(run, i - run));
    const char e = t[++i];
    switch (e) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        uint32_t cp = Hex4(t, i + 1);
        i += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF) {  // a high surrogate: "\uDC00"-style low half follows
          const uint32_t low = Hex4(t, i + 3);
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          i += 6;
        }
        utf8::Append(out, cp);
        break;
      }
      default: out += e;  // '"', '\\', '/'
    }
    run = i + 1;
  }
  out.append(t.substr(run, i - run));
  return out;
}

// Just past the scalar whose text starts at `at`.
size_t ScalarEnd(std::string_view t, size_t at) {
  const char c = t[at];
  if (c == '"') {
    size_t i = at + 1;
    for (; t[i] != '"'; ++i) {
      if (t[i] == '\\') ++i;
    }
    return i + 1;
  }
  if (c == 't' || c == 'n') return at + 4;
  if (c == 'f') return at + 5;
  return at + NumberAt(t, at).size();
}

// The scalar whose text starts at `at`, as ToValue reads it from a tape.
Value ScalarValueAt(std::string_view t, size_t at) {
  switch (t[at]) {
    case 'n': return Value();
    case 't': return Value(true);
    case 'f': return Value(false);
    case '"': return Value(StringAt(t, at));
    default: break;
  }
  const std::string_view num = NumberAt(t, at);
  switch (NumberKind(num)) {
    case Document::Kind::kInteger: {
      int64_t v = 0;
      std::from_chars(num.data(), num.data() + num.size(), v);
      return IntegerValue(v);
    }
    case Document::Kind::kUnsigned: {
      uint64_t v = 0;
      std::from_chars(num.data(), num.data() + num.size(), v);
      return UnsignedValue(v);
    }
    default: {
      double v = 0;
      std::from_chars(num.data(), num.data() + num.size(), v);
      return FloatValue(v, num);
    }
  }
}

size_t SkipSpace(std::string_view t, size_t at) {
  while (IsSpace(t[at])) ++at;
  return at;
}

bool OnlySpace(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

}  // namespace

const Error& ErrTooManyValues() {
  static const Error err = Error::New("the body holds more values than one request can use");
  return err;
}

Result<Document> Parse(std::string_view body) {
  if (OnlySpace(body)) return Error::New("EOF");
  if (NestingDepth(body, kMaxDepth) > kMaxDepth) {
    return Error::New("invalid JSON: nesting deeper than " + std::to_string(kMaxDepth) + " levels");
  }
  if (body.size() >= Document::kMaxText) return Error::New("invalid JSON: the text is too long to read");
  Checker checker;
  try {
    if (!NJson::sax_parse(body.begin(), body.end(), &checker)) return Error::New(CleanParseMessage(checker.error));
  } catch (const NJson::exception& e) {
    return Error::New(CleanParseMessage(e.what()));
  }
  // A request body holds far fewer values than bytes: even a list of one-digit numbers takes
  // two bytes a value. Denser text (`[[0],[0],…]`, three words for four bytes) would make the
  // tape three times the text.
  if (checker.words > body.size() / 2 + 1024) return Wrap(ErrTooManyValues(), "json: cannot read the body");
  Document doc;
  doc.text = body;
  WriteTape(doc);
  return doc;
}

std::string_view Document::Ref::number_text() const { return NumberAt(doc_->text, OffsetOf(word())); }

int64_t Document::Ref::integer() const {
  const auto t = number_text();
  int64_t v = 0;
  std::from_chars(t.data(), t.data() + t.size(), v);
  return v;
}

uint64_t Document::Ref::unsigned_integer() const {
  const auto t = number_text();
  uint64_t v = 0;
  std::from_chars(t.data(), t.data() + t.size(), v);
  return v;
}

double Document::Ref::number() const {
  if (kind() == Kind::kInteger) return static_cast<double>(integer());
  if (kind() == Kind::kUnsigned) return static_cast<double>(unsigned_integer());
  const auto t = number_text();
  double v = 0;
  std::from_chars(t.data(), t.data() + t.size(), v);
  return v;
}

std::string Document::Ref::text() const { return kind() == Kind::kString ? StringAt(doc_->text, OffsetOf(word())) : std::string(); }

const char* JsonTypeName(const Json& j) {
  switch (j.kind()) {
    case Document::Kind::kNull: return "null";
    case Document::Kind::kBool: return "bool";
    case Document::Kind::kString: return "string";
    case Document::Kind::kArray: return "array";
    case Document::Kind::kObject: return "object";
    case Document::Kind::kInteger:
    case Document::Kind::kUnsigned:
    case Document::Kind::kFloat: return "number";
  }
  return "value";
}

Value ToValue(const Json& j) {
  switch (j.kind()) {
    case Document::Kind::kBool: return Value(j.boolean());
    case Document::Kind::kInteger: return IntegerValue(j.integer());
    case Document::Kind::kUnsigned: return UnsignedValue(j.unsigned_integer());
    case Document::Kind::kFloat: return FloatValue(j.number(), j.number_text());
    case Document::Kind::kString: return Value(j.text());
    case Document::Kind::kArray: {
      Value::Array a;
      Document::ForEachItem(j, [&](const Json& item) { a.push_back(ToValue(item)); });
      return Value(std::move(a));
    }
    case Document::Kind::kObject: {
      Value::Object o;
      Document::ForEachMember(j, [&](const Json& key, const Json& value) { o[key.text()] = ToValue(value); });
      return Value(std::move(o));
    }
    default: return Value();
  }
}

bool IsScalarList(const Json& j) {
  if (!j.is_array()) return false;
  bool scalars = true;
  Document::ForEachItem(j, [&](const Json& item) { scalars = scalars && !item.is_array() && !item.is_object(); });
  return scalars;
}

std::shared_ptr<const Scalars> ReadScalars(const Json& j) {
  size_t n = 0;
  bool has_null = false;
  size_t last = 0;
  Document::ForEachItem(j, [&](const Json& item) {
    ++n;
    has_null = has_null || item.is_null();
    last = item.offset();
  });
  const std::string_view t = j.doc().text;
  const size_t begin = j.offset();
  size_t end = n == 0 ? begin + 1 : ScalarEnd(t, last);
  while (t[end] != ']') ++end;
  ++end;
  std::shared_ptr<const std::string> owner = j.doc().owner;
  size_t from = begin;
  if (!owner) {  // a text the caller keeps: the list takes a copy of its part
    owner = std::make_shared<const std::string>(t.substr(begin, end - begin));
    from = 0;
  }
  return std::make_shared<const Scalars>(std::move(owner), from, from + (end - begin), n, has_null);
}

FreeValue ToFreeValue(const Json& j) { return IsScalarList(j) ? FreeValue(ReadScalars(j)) : FreeValue(ToValue(j)); }

Scalars::Kind Scalars::Element::kind() const {
  switch (text_[at_]) {
    case 'n': return Kind::kNull;
    case 't':
    case 'f': return Kind::kBool;
    case '"': return Kind::kText;
    default: return Kind::kNumber;
  }
}

Value Scalars::Element::value() const { return ScalarValueAt(text_, at_); }

size_t Scalars::First() const {
  const size_t at = SkipSpace(*text_, begin_ + 1);
  return (*text_)[at] == ']' ? kEnd : at;
}

size_t Scalars::Next(size_t at) const {
  at = SkipSpace(*text_, ScalarEnd(*text_, at));
  if ((*text_)[at] == ']') return kEnd;
  return SkipSpace(*text_, at + 1);  // past the comma
}

Value Scalars::At(size_t i) const {
  size_t at = First();
  for (; i > 0; --i) at = Next(at);
  return ElementAt(at).value();
}

std::shared_ptr<const Scalars> Scalars::Parse(std::string array) {
  auto text = std::make_shared<const std::string>(std::move(array));
  auto doc = json::Parse(*text);
  if (!doc) return nullptr;
  doc->owner = text;
  FreeValue v = ToFreeValue(doc->Root());
  return v.scalars();
}

void Scalars::Builder::Add(const Element& e) {
  if (size_ > 0) text_ += ',';
  text_.append(e.text_.substr(e.at_, ScalarEnd(e.text_, e.at_) - e.at_));
  ++size_;
  has_null_ = has_null_ || e.kind() == Kind::kNull;
}

std::shared_ptr<const Scalars> Scalars::Builder::Done() {
  text_ += ']';
  const size_t end = text_.size();
  return std::make_shared<const Scalars>(std::make_shared<const std::string>(std::move(text_)), 0, end, size_,
                                         has_null_);
}

bool operator==(const Scalars& a, const Scalars& b) {
  if (a.size() != b.size()) return false;
  std::vector<Value> left;
  left.reserve(a.size());
  a.ForEach([&](const Scalars::Element& e) { left.push_back(e.value()); });
  size_t i = 0;
  bool same = true;
  b.ForEach([&](const Scalars::Element& e) { same = same && e.value() == left[i++]; });
  return same;
}

namespace detail {

Status Charge(const Path& path, size_t bytes) {
  if (path.budget == nullptr) return OkStatus();
  if (bytes > path.budget->left) return Wrap(ErrTooManyValues(), "json: cannot read " + path.Text());
  path.budget->left -= bytes;
  return OkStatus();
}

Status ChargeValue(const Path& path, const Json& j) {
  // Each tape word inside a container is an element (a Value) or a member's key and value (a
  // node of the member map): at most about two Values a word.
  if (!j.is_array() && !j.is_object()) return OkStatus();
  return Charge(path, size_t{j.end() - j.index()} * 2 * sizeof(Value));
}

std::string Path::Text() const {
  std::string text = parent != nullptr ? parent->Text() : std::string();
  if (index != kNoIndex) return text + "[" + std::to_string(index) + "]";
  if (parent != nullptr) text += '.';
  return text.append(key);
}

// A number as the parser's own documents print it (1.5, 100.0, 1.8446744073709552e+19).
std::string NumberText(const Json& j) {
  if (j.kind() == Document::Kind::kInteger) return std::to_string(j.integer());
  if (j.kind() == Document::Kind::kUnsigned) return std::to_string(j.unsigned_integer());
  return NJson(j.number()).dump();
}

Error TypeError(const Json& j, const Path& path, std::string_view type) {
  std::string what = JsonTypeName(j);
  if (j.is_number()) what = "number " + NumberText(j);
  return Error::New("json: cannot unmarshal " + what + " into field " + path.Text() + " of type " +
                    std::string(type));
}

std::vector<MemberSlot> MatchedMembers(const Json& object, const std::function<bool(std::string_view)>& matches) {
  std::vector<MemberSlot> slots;
  std::unordered_map<std::string, size_t> slot_of;  // key → its slot, once many keys matched
  constexpr size_t kScanned = 16;
  Document::ForEachMember(object, [&](const Json& k, const Json& value) {
    std::string key = k.text();
    if (!matches(key)) return;
    if (slots.size() < kScanned) {
      for (auto& slot : slots) {
        if (slot.key == key) return void(slot.value = value);
      }
    } else {
      if (slot_of.empty()) {
        for (size_t m = 0; m < slots.size(); ++m) slot_of.emplace(slots[m].key, m);
      }
      if (auto it = slot_of.find(key); it != slot_of.end()) return void(slots[it->second].value = value);
      slot_of.emplace(key, slots.size());
    }
    slots.push_back({std::move(key), value});
  });
  return slots;
}

bool KeyMatchesFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace detail

namespace {

// Builds a Value from the parser's events (the stream reader's values, read in one pass).
class ValueBuilder {
 public:
  bool null() { return Put(Value()); }
  bool boolean(bool v) { return Put(Value(v)); }
  bool number_integer(int64_t v) { return Put(IntegerValue(v)); }
  bool number_unsigned(uint64_t v) { return Put(UnsignedValue(v)); }
  bool number_float(double v, const std::string& text) { return Put(FloatValue(v, text)); }
  bool string(std::string& v) { return Put(Value(std::move(v))); }
  bool binary(NJson::binary_t&) { return true; }  // never produced by JSON text
  bool start_object(size_t) { return open_.push_back({Value(Value::Object()), {}}), true; }
  bool key(std::string& k) { return open_.back().key = std::move(k), true; }
  bool end_object() { return Close(); }
  bool start_array(size_t) { return open_.push_back({Value(Value::Array()), {}}), true; }
  bool end_array() { return Close(); }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = e.what();
    return false;
  }

  const std::string& error() const { return error_; }
  Value& root() { return root_; }

 private:
  struct Open {
    Value container;
    std::string key;  // an object's member whose value comes next
  };
  bool Put(Value v) {
    if (open_.empty()) {
      root_ = std::move(v);
    } else if (open_.back().container.is_array()) {
      open_.back().container.as_array().push_back(std::move(v));
    } else {
      open_.back().container.as_object()[open_.back().key] = std::move(v);  // a repeated key: the last value
    }
    return true;
  }
  bool Close() {
    Value done = std::move(open_.back().container);
    open_.pop_back();
    return Put(std::move(done));
  }

  std::vector<Open> open_;
  Value root_;
  std::string error_;
};

}  // namespace

ValueStreamReader::ValueStreamReader(std::istream& in) : in_(in) {}

Result<std::optional<Value>> ValueStreamReader::Next() {
  in_ >> std::ws;
  if (in_.peek() == std::char_traits<char>::eof()) return std::optional<Value>();
  // One value, the stream left just after it (not strict: more may follow).
  ValueBuilder builder;
  try {
    if (!NJson::sax_parse(in_, &builder, NJson::input_format_t::json, /*strict=*/false)) {
      return Error::New(CleanParseMessage(builder.error()));
    }
  } catch (const NJson::exception& e) {
    return Error::New(CleanParseMessage(e.what()));
  }
  return std::optional<Value>(std::move(builder.root()));
}

}  // namespace platform::json
