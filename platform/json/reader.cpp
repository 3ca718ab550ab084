#include <cctype>
#include <istream>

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

std::string CleanParseMessage(const std::string& what) {
  // "[json.exception.parse_error.101] parse error at line 1, column 3: …" → "parse error at …"
  if (auto close = what.find("] "); what.rfind("[json.exception.", 0) == 0 && close != std::string::npos) {
    return "invalid JSON: " + what.substr(close + 2);
  }
  return "invalid JSON: " + what;
}

bool OnlySpace(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

}  // namespace

Result<Json> Parse(std::string_view body) {
  if (OnlySpace(body)) return Error::New("EOF");
  if (NestingDepth(body, kMaxDepth) > kMaxDepth) {
    return Error::New("invalid JSON: nesting deeper than " + std::to_string(kMaxDepth) + " levels");
  }
  try {
    return Json::parse(body.begin(), body.end());
  } catch (const Json::exception& e) {
    return Error::New(CleanParseMessage(e.what()));
  }
}

const char* JsonTypeName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "number";
    case Json::value_t::number_float: return "number";
    default: return "value";
  }
}

Value ToValue(const Json& j) {
  switch (j.type()) {
    case Json::value_t::boolean: return Value(j.get<bool>());
    case Json::value_t::number_integer: return Value(static_cast<double>(j.get<int64_t>()));
    case Json::value_t::number_unsigned: return Value(static_cast<double>(j.get<uint64_t>()));
    case Json::value_t::number_float: return Value(j.get<double>());
    case Json::value_t::string: return Value(j.get<std::string>());
    case Json::value_t::array: {
      Value::Array a;
      a.reserve(j.size());
      for (const auto& e : j) a.push_back(ToValue(e));
      return Value(std::move(a));
    }
    case Json::value_t::object: {
      Value::Object o;
      for (const auto& [k, v] : j.items()) o[k] = ToValue(v);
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

Error TypeError(const Json& j, const Path& path, std::string_view type) {
  std::string what = JsonTypeName(j);
  if (j.is_number()) what = "number " + j.dump();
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
  try {
    Json j;
    in_ >> j;
    return std::optional<Value>(ToValue(j));
  } catch (const Json::exception& e) {
    return Error::New(CleanParseMessage(e.what()));
  }
}

}  // namespace platform::json
