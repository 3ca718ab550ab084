#include <cctype>
#include <istream>
#include <nlohmann/json.hpp>

#include <memory>
#include <unordered_map>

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

// Builds a Document from the parser's events. The parser's own messages for bad input are kept
// word for word.
class DocumentBuilder {
 public:
  using Kind = Document::Kind;
  explicit DocumentBuilder(Document& doc) : doc_(doc) {}

  bool null() { return Add(Kind::kNull), true; }
  bool boolean(bool v) { return doc_.nodes[Add(Kind::kBool)].boolean = v, true; }
  bool number_integer(int64_t v) { return doc_.nodes[Add(Kind::kInteger)].integer = v, true; }
  bool number_unsigned(uint64_t v) { return doc_.nodes[Add(Kind::kUnsigned)].unsigned_integer = v, true; }
  bool number_float(double v, const std::string& text) {
    Document::Node& node = doc_.nodes[Add(Kind::kFloat)];
    node.number = v;
    if (LosesDigits(text)) {
      node.extra = static_cast<uint32_t>(doc_.texts.size());
      doc_.texts.push_back(text);
    }
    return true;
  }
  bool string(std::string& v) {
    const uint32_t index = Add(Kind::kString);
    doc_.nodes[index].extra = static_cast<uint32_t>(doc_.texts.size());
    doc_.texts.push_back(std::move(v));
    return true;
  }
  bool binary(NJson::binary_t&) { return true; }  // never produced by JSON text
  bool start_object(size_t) {
    open_.push_back(Add(Kind::kObject));
    indexes_.emplace_back();
    return true;
  }
  bool key(std::string& k) {
    Document::Container& object = doc_.containers[doc_.nodes[open_.back()].extra];
    // A repeated key keeps its first place; its value is replaced by the next one. A few keys
    // are looked up one by one; an object with many keys gets an index of their hashes, so
    // that a body of many keys costs time in proportion to its size.
    const size_t hash = std::hash<std::string_view>()(k);
    auto& index = indexes_.back();
    if (!index && object.keys.size() >= kKeysScanned) {
      index = std::make_unique<KeyIndex>();
      for (size_t m = 0; m < object.keys.size(); ++m) {
        index->emplace(std::hash<std::string_view>()(object.keys[m]), m);
      }
    }
    if (index) {
      for (auto [it, end] = index->equal_range(hash); it != end; ++it) {
        if (object.keys[it->second] == k) {
          slot_ = it->second;
          return true;
        }
      }
    } else {
      for (size_t m = 0; m < object.keys.size(); ++m) {
        if (object.keys[m] == k) {
          slot_ = m;
          return true;
        }
      }
    }
    object.keys.push_back(std::move(k));
    object.items.push_back(0);
    slot_ = object.items.size() - 1;
    if (index) index->emplace(hash, slot_);
    return true;
  }
  bool end_object() {
    indexes_.pop_back();
    return open_.pop_back(), true;
  }
  bool start_array(size_t) {
    open_.push_back(Add(Kind::kArray));
    indexes_.emplace_back();
    return true;
  }
  bool end_array() {
    indexes_.pop_back();
    return open_.pop_back(), true;
  }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = e.what();
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  // A new value, placed in the container being read (the root when none is).
  uint32_t Add(Kind kind) {
    const auto index = static_cast<uint32_t>(doc_.nodes.size());
    Document::Node& node = doc_.nodes.emplace_back();
    node.kind = kind;
    if (kind == Kind::kArray || kind == Kind::kObject) {
      node.extra = static_cast<uint32_t>(doc_.containers.size());
      doc_.containers.emplace_back();
    }
    if (!open_.empty()) {
      const Document::Node& parent_node = doc_.nodes[open_.back()];
      Document::Container& parent = doc_.containers[parent_node.extra];
      if (parent_node.kind == Kind::kArray) {
        parent.items.push_back(index);
      } else {
        parent.items[slot_] = index;
      }
    }
    return index;
  }

  static constexpr size_t kKeysScanned = 16;
  using KeyIndex = std::unordered_multimap<size_t, size_t>;  // key hash → member

  Document& doc_;
  std::vector<uint32_t> open_;  // the containers being read, innermost last
  std::vector<std::unique_ptr<KeyIndex>> indexes_;  // per container in open_: its key index, once large
  size_t slot_ = 0;             // the member of the innermost object whose value comes next
  std::string error_;
};

bool OnlySpace(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

}  // namespace

Result<Document> Parse(std::string_view body) {
  if (OnlySpace(body)) return Error::New("EOF");
  if (NestingDepth(body, kMaxDepth) > kMaxDepth) {
    return Error::New("invalid JSON: nesting deeper than " + std::to_string(kMaxDepth) + " levels");
  }
  Document doc;
  doc.nodes.reserve(body.size() / 16 + 4);
  DocumentBuilder builder(doc);
  try {
    if (!NJson::sax_parse(body.begin(), body.end(), &builder)) return Error::New(CleanParseMessage(builder.error()));
  } catch (const NJson::exception& e) {
    return Error::New(CleanParseMessage(e.what()));
  }
  return doc;
}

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
    case Document::Kind::kInteger:
      if (j.integer() < -static_cast<int64_t>(kExactIntegers)) return Value::ExactNumber(j.number(), std::to_string(j.integer()));
      return Value(j.number());
    case Document::Kind::kUnsigned:
      if (j.unsigned_integer() > kExactIntegers) return Value::ExactNumber(j.number(), std::to_string(j.unsigned_integer()));
      return Value(j.number());
    case Document::Kind::kFloat:
      if (!j.text().empty()) return Value::ExactNumber(j.number(), j.text());
      return Value(j.number());
    case Document::Kind::kString: return Value(j.text());
    case Document::Kind::kArray: {
      Value::Array a;
      a.reserve(j.size());
      for (size_t i = 0; i < j.size(); ++i) a.push_back(ToValue(j.item(i)));
      return Value(std::move(a));
    }
    case Document::Kind::kObject: {
      Value::Object o;
      for (size_t m = 0; m < j.size(); ++m) o[j.key(m)] = ToValue(j.item(m));
      return Value(std::move(o));
    }
    default: return Value();
  }
}

namespace detail {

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

ValueStreamReader::ValueStreamReader(std::istream& in) : in_(in) {}

Result<std::optional<Value>> ValueStreamReader::Next() {
  in_ >> std::ws;
  if (in_.peek() == std::char_traits<char>::eof()) return std::optional<Value>();
  // One value, the stream left just after it (not strict: more may follow).
  Document doc;
  DocumentBuilder builder(doc);
  try {
    if (!NJson::sax_parse(in_, &builder, NJson::input_format_t::json, /*strict=*/false)) {
      return Error::New(CleanParseMessage(builder.error()));
    }
  } catch (const NJson::exception& e) {
    return Error::New(CleanParseMessage(e.what()));
  }
  return std::optional<Value>(ToValue(doc.Root()));
}

}  // namespace platform::json
