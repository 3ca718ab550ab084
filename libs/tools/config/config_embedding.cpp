/*
 * Loads bound fields from layered sources and renders them back as text. Each Bind stores a getter
 * and a setter over the caller's variable; Init builds a nested JSON tree from the getters, merges
 * the file into it, picks the environment or the tree for each key, converts the result to the
 * field's kind and only then calls the setters. Marshal builds the same kind of tree from the
 * current field values and masks it before writing. The converters report failures as results,
 * which Init gathers into one error.
 */
#include "libs/tools/config/config_embedding.h"

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/core/redact.h"
#include "platform/json/writer.h"
#include "platform/core/numbers.h"

namespace tools {
namespace {

using nlohmann::json;
using platform::Error;
using platform::Result;

std::string Upper(std::string_view s) {
  std::string out(s);
  // The cast matters because toupper is undefined for negative char values.
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// "http.port" gives "http" and "port". Even an empty key gives one part, so callers can use
// parts.back().
std::vector<std::string> SplitKey(std::string_view key) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    auto dot = key.find('.', start);
    // For the last part dot is npos, and substr cuts the oversized count at the end of the key.
    parts.emplace_back(key.substr(start, dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// Merges `src` over `dst`: members matched without regard to case, nested objects merged
// member by member, unknown members ignored.
void MergeInto(json& dst, const json& src) {
  // Members come in byte order, so if a file holds both "Port" and "port", the latter is applied
  // last and wins.
  for (const auto& [key, value] : src.items()) {
    json* target = nullptr;
    if (auto it = dst.find(key); it != dst.end()) {
      target = &*it;
    } else {
      // No exact match, so the first member equal but for case is taken. The value lands under the
      // spelling used in dst, which lets Lookup search with the bound key as it stands.
      for (auto& [dkey, dvalue] : dst.items()) {
        if (EqualFold(dkey, key)) {
          target = &dvalue;
          break;
        }
      }
    }
    if (target == nullptr) continue;
    if (target->is_object() && value.is_object()) {
      // An object in dst is never replaced by a plain value, so a file with "http": 5 leaves the
      // defaults below "http" alone. A plain member takes whatever the file holds, including null,
      // which later converts to zero, false or an empty text.
      MergeInto(*target, value);
    } else if (!target->is_object()) {
      *target = value;
    }
  }
}

// Integer text read with an automatic base: 0x/0o/0b prefixes or a leading 0 for octal,
// underscores allowed between digits after a prefix; an empty text is 0.
Result<uint64_t> ParseMagnitude(std::string_view s, std::string_view original) {
  auto syntax = [&] { return Error::New("parsing \"" + std::string(original) + "\": invalid syntax"); };
  if (s.empty()) return syntax();
  int base = 10;
  bool prefixed = false;
  // A lone "0" is too short for a prefix and stays decimal. "010" is read as octal 8, and "08"
  // fails because 8 is not an octal digit.
  if (s.size() >= 2 && s[0] == '0') {
    char p = static_cast<char>(std::tolower(static_cast<unsigned char>(s[1])));
    if (p == 'x') base = 16, prefixed = true, s.remove_prefix(2);
    else if (p == 'o') base = 8, prefixed = true, s.remove_prefix(2);
    else if (p == 'b') base = 2, prefixed = true, s.remove_prefix(2);
    else base = 8, prefixed = true, s.remove_prefix(1);
  }
  if (s.empty()) return syntax();
  uint64_t v = 0;
  bool any_digit = false;
  // Starting from '_' after a prefix makes the loop refuse an underscore that comes before the
  // first digit, as in "0x_1".
  char prev = prefixed ? '_' : '0';
  for (char c : s) {
    if (c == '_') {
      if (!prefixed || prev == '_') return syntax();
      prev = c;
      continue;
    }
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'z') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'Z') d = c - 'A' + 10;
    else return syntax();
    // Letters were mapped up to 35, so this test is what limits the digits to the base.
    if (d >= base) return syntax();
    // Tested before multiplying, so v cannot wrap. In base 10 with v at 1844674407370955161, a
    // further 5 gives the largest uint64_t and passes, while a 6 lowers the bound to
    // 1844674407370955160 and is refused.
    if (v > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      return Error::New("parsing \"" + std::string(original) + "\": value out of range");
    }
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    any_digit = true;
    prev = c;
  }
  // Refuses a trailing underscore such as "0x1_".
  if (!any_digit || prev == '_') return syntax();
  return v;
}

Result<uint64_t> ParseUnsigned(std::string_view s, int bits) {
  // Empty text is settled here as zero, because ParseMagnitude refuses it. A set but empty
  // environment variable therefore gives 0.
  if (s.empty()) return uint64_t{0};
  auto mag = ParseMagnitude(s, s);
  if (!mag) return mag.error();
  // 64 bits needs its own case, since shifting a 64-bit value by 64 is undefined.
  uint64_t max = bits == 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
  if (*mag > max) return Error::New("parsing \"" + std::string(s) + "\": value out of range");
  return *mag;
}

// As ParseUnsigned, with an optional leading sign.
Result<int64_t> ParseSigned(std::string_view s, int bits) {
  if (s.empty()) return int64_t{0};
  std::string_view digits = s;
  bool neg = false;
  if (digits[0] == '+' || digits[0] == '-') {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // The sign is already removed, so "-0x10" gives -16, and a sign with nothing after it is a
  // syntax error. The full text is passed along for the message.
  auto mag = ParseMagnitude(digits, s);
  if (!mag) return mag.error();
  uint64_t limit = uint64_t{1} << (bits - 1);  // |min|
  // The negative side reaches one further: with 32 bits, "-2147483648" passes and "2147483648"
  // does not.
  if ((!neg && *mag >= limit) || (neg && *mag > limit)) {
    return Error::New("parsing \"" + std::string(s) + "\": value out of range");
  }
  // Negating in unsigned arithmetic avoids the signed overflow that the smallest int64_t would
  // cause.
  return neg ? static_cast<int64_t>(0 - *mag) : static_cast<int64_t>(*mag);
}

// Only these exact spellings count, so "yes" or "tRUE" is an error, while empty text is false.
Result<bool> ParseBool(std::string_view s) {
  if (s.empty()) return false;
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (s == f) return false;
  }
  return Error::New("parsing \"" + std::string(s) + "\": invalid syntax");
}

// Takes the kind as an int because ConfigEmbedding::Kind is private. The case numbers must follow
// the order of that enum, and bits only matters for the integer kinds.
const char* KindName(int kind, int bits) {
  switch (kind) {
    case 0: return "string";
    case 1: return "bool";
    case 2: return bits == 64 ? "int64" : "int32";
    default: return bits == 64 ? "uint64" : "uint32";
  }
}

// A JSON number or boolean in its plain text form.
std::string ScalarText(const json& v) {
  // Booleans become "1" and "0", not words, when they fill a text field.
  if (v.is_boolean()) return v.get<bool>() ? "1" : "0";
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  if (v.is_number_float()) return platform::FormatDoublePlain(v.get<double>());
  return {};
}

Result<int64_t> JsonToSigned(const json& v, int bits) {
  if (v.is_string()) return ParseSigned(v.get<std::string>(), bits);
  if (v.is_null()) return int64_t{0};
  if (v.is_boolean()) return int64_t{v.get<bool>() ? 1 : 0};
  int64_t min = bits == 64 ? std::numeric_limits<int64_t>::min() : -(int64_t{1} << (bits - 1));
  int64_t max = bits == 64 ? std::numeric_limits<int64_t>::max() : (int64_t{1} << (bits - 1)) - 1;
  // Must come before the is_number_integer test, which is also true for unsigned numbers. The
  // parser stores non-negative integers as unsigned, so this is the usual path for a port or a
  // count.
  if (v.is_number_unsigned()) {
    if (v.get<uint64_t>() > static_cast<uint64_t>(max)) return Error::New(v.dump() + " overflows");
    return static_cast<int64_t>(v.get<uint64_t>());
  }
  if (v.is_number_integer()) {
    int64_t x = v.get<int64_t>();
    if (x < min || x > max) return Error::New(v.dump() + " overflows");
    return x;
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (d != static_cast<double>(static_cast<int64_t>(d)) || d < static_cast<double>(min) ||
        d > static_cast<double>(max)) {
      return Error::New(v.dump() + " is not an integer in range");
    }
    return static_cast<int64_t>(d);
  }
  return Error::New("unexpected JSON " + std::string(v.type_name()));
}

Result<uint64_t> JsonToUnsigned(const json& v, int bits) {
  if (v.is_string()) return ParseUnsigned(v.get<std::string>(), bits);
  if (v.is_null()) return uint64_t{0};
  if (v.is_boolean()) return uint64_t{v.get<bool>() ? 1u : 0u};
  uint64_t max = bits == 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
  if (v.is_number_unsigned()) {
    if (v.get<uint64_t>() > max) return Error::New(v.dump() + " overflows");
    return v.get<uint64_t>();
  }
  // Unsigned numbers have been handled above, so what arrives here from a file was written with a
  // minus sign.
  if (v.is_number_integer()) return Error::New(v.dump() + " overflows (negative)");
  if (v.is_number_float()) {
    double d = v.get<double>();
    // The range tests stand before the casts, because converting a double outside the range of
    // uint64_t is undefined. 8080.0 is accepted as 8080, while 80.5 and -1.0 are refused.
    if (d < 0 || d >= 18446744073709551616.0 || d != static_cast<double>(static_cast<uint64_t>(d)) ||
        static_cast<uint64_t>(d) > max) {
      return Error::New(v.dump() + " is not an unsigned integer in range");
    }
    return static_cast<uint64_t>(d);
  }
  return Error::New("unexpected JSON " + std::string(v.type_name()));
}

Result<bool> JsonToBool(const json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_string()) return ParseBool(v.get<std::string>());
  if (v.is_null()) return false;
  // Any non-zero JSON number is true, so 2 is accepted here although the text "2" is refused by
  // ParseBool.
  if (v.is_number()) return v.get<double>() != 0;
  return Error::New("unexpected JSON " + std::string(v.type_name()));
}

// Null becomes an empty text; objects and arrays are errors.
Result<std::string> JsonToText(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return std::string();
  if (v.is_boolean() || v.is_number()) return ScalarText(v);
  return Error::New("unexpected JSON " + std::string(v.type_name()));
}

Result<json> ReadFile(const std::string& path) {
  std::string ext;
  auto slash = path.find_last_of('/');
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // Searching only the last path component keeps a dot in a directory name from being taken for
  // the extension. The comparison below is case-sensitive, so "a.JSON" is refused before the file
  // is opened.
  if (auto dot = base.find_last_of('.'); dot != std::string::npos && dot + 1 < base.size()) {
    ext = base.substr(dot + 1);
  }
  if (ext != "json") return Error::New("Unsupported Config Type \"" + ext + "\"");
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::New("open " + path + ": " + std::strerror(errno));
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Error::New("read " + path + ": " + std::strerror(errno));
  // Comments (// and /* */) are allowed, so that a sample file can explain its keys.
  json doc = json::parse(ss.str(), nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/true);
  if (doc.is_discarded()) return Error::New("While parsing config: invalid JSON in " + path);
  if (!doc.is_object()) return Error::New("While parsing config: the top level of " + path + " is not an object");
  return doc;
}

// Indented JSON (four spaces per level), keys in byte order, strings in the wire encoding.
void WriteIndented(std::string& out, const json& v, int depth) {
  if (v.is_object()) {
    // Without this case an empty object would be spread over two lines.
    if (v.empty()) {
      out += "{}";
      return;
    }
    out += "{\n";
    bool first = true;
    for (const auto& [k, m] : v.items()) {
      if (!first) out += ",\n";
      first = false;
      out.append(static_cast<size_t>(depth + 1) * 4, ' ');
      platform::json::AppendString(out, k);
      out += ": ";
      WriteIndented(out, m, depth + 1);
    }
    out += '\n';
    out.append(static_cast<size_t>(depth) * 4, ' ');
    out += '}';
  } else if (v.is_string()) {
    platform::json::AppendString(out, v.get<std::string>());
  } else {
    out += v.dump();
  }
}

void EmitYaml(YAML::Emitter& e, const json& v) {
  if (v.is_object()) {
    e << YAML::BeginMap;
    for (const auto& [k, m] : v.items()) {
      e << YAML::Key << k << YAML::Value;
      EmitYaml(e, m);
    }
    e << YAML::EndMap;
  } else if (v.is_string()) {
    // Quoting keeps a text such as "true" or "10" a string when the YAML is read again.
    e << YAML::DoubleQuoted << v.get<std::string>();
  } else if (v.is_boolean()) {
    e << (v.get<bool>() ? "true" : "false");
  } else {
    e << v.dump();
  }
}

}  // namespace

// The closures hold the raw pointer, so the variable must stay alive and in place as long as this
// object is used. The getter reads it at each call, so Marshal shows later changes too.
void ConfigEmbedding::Bind(std::string key, std::string* field, bool secret) {
  fields_.push_back({std::move(key), Kind::kText, 0, secret, [field] { return Value(*field); },
                     [field](const Value& v) { *field = std::get<std::string>(v); }});
}

void ConfigEmbedding::BindUrl(std::string key, std::string* field) {
  Bind(std::move(key), field);
  // Relies on the Bind call just above having appended its entry last.
  fields_.back().url = true;
}

void ConfigEmbedding::Bind(std::string key, bool* field) {
  fields_.push_back({std::move(key), Kind::kBool, 0, false, [field] { return Value(*field); },
                     [field](const Value& v) { *field = std::get<bool>(v); }});
}

void ConfigEmbedding::Bind(std::string key, int64_t* field) {
  fields_.push_back({std::move(key), Kind::kSigned, 64, false, [field] { return Value(*field); },
                     [field](const Value& v) { *field = std::get<int64_t>(v); }});
}

// Held as int64_t inside Value. The narrowing in the setter loses nothing, because Init converts
// with a width of 32 bits and refuses larger values first.
void ConfigEmbedding::Bind(std::string key, int32_t* field) {
  fields_.push_back({std::move(key), Kind::kSigned, 32, false,
                     [field] { return Value(int64_t{*field}); },
                     [field](const Value& v) { *field = static_cast<int32_t>(std::get<int64_t>(v)); }});
}

void ConfigEmbedding::Bind(std::string key, uint64_t* field) {
  fields_.push_back({std::move(key), Kind::kUnsigned, 64, false, [field] { return Value(*field); },
                     [field](const Value& v) { *field = std::get<uint64_t>(v); }});
}

void ConfigEmbedding::Bind(std::string key, uint32_t* field) {
  fields_.push_back({std::move(key), Kind::kUnsigned, 32, false,
                     [field] { return Value(uint64_t{*field}); },
                     [field](const Value& v) { *field = static_cast<uint32_t>(std::get<uint64_t>(v)); }});
}

// Reads and writes go through load and store, since the atomic itself cannot be copied into a
// Value.
void ConfigEmbedding::Bind(std::string key, std::atomic<uint64_t>* field) {
  fields_.push_back({std::move(key), Kind::kUnsigned, 64, false,
                     [field] { return Value(field->load()); },
                     [field](const Value& v) { field->store(std::get<uint64_t>(v)); }});
}

// With the prefix "app", "http.port" becomes "APP_HTTP_PORT". The prefix is set by Init, so before
// that call names begin with the underscore. Dots in the prefix are replaced as well.
std::string ConfigEmbedding::EnvName(std::string_view key) const {
  std::string name = Upper(env_prefix_) + "_" + Upper(key);
  for (auto& c : name) {
    if (c == '.') c = '_';
  }
  return name;
}

namespace {

// Keeps the number type of the variant, so a uint64_t default is stored as unsigned and passes
// JsonToUnsigned again.
json ToJson(const std::variant<std::string, bool, int64_t, uint64_t>& v) {
  return std::visit([](const auto& x) { return json(x); }, v);
}

// Gives nullptr when a part is missing or when a plain value stands where a group is needed. The
// pointer leads into root and is valid only while that tree is unchanged.
json* Lookup(json& root, const std::vector<std::string>& parts) {
  json* cur = &root;
  for (const auto& p : parts) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(p);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

}  // namespace

platform::Status ConfigEmbedding::Init(const std::string& path, const std::string& env_prefix,
                                       const platform::log::Entry& log) {
  // 1. Defaults as a nested map.
  json layer = json::object();
  // No key may also be the parent of another, such as "http" beside "http.port": depending on the
  // order, indexing into the plain value throws, or the plain value overwrites the group.
  for (const auto& f : fields_) {
    auto parts = SplitKey(f.key);
    json* cur = &layer;
    for (size_t i = 0; i + 1 < parts.size(); ++i) cur = &(*cur)[parts[i]];
    (*cur)[parts.back()] = ToJson(f.get());
  }
  // 2. Environment naming.
  env_prefix_ = env_prefix;
  // 3-5. The file, merged over the defaults.
  if (auto doc = ReadFile(path); doc) {
    // Names not bound are dropped here, and a flat "http.port" member counts as one of them,
    // because the tree is nested by part.
    MergeInto(layer, *doc);
  } else {
    // Said plainly, for an operator reading the unit's status: which file, and what is used.
    log.Errorf("tools ConfigEmbedding Init MergeInConfig failed: {} (configuration file {} not read: running on the "
               "defaults and the environment)",
               doc.error(), path);
  }
  // 6-7. Effective values, converted into the fields.
  std::vector<std::string> problems;
  // Converted values wait here until every field has succeeded, so a single bad one leaves all the
  // bound variables as they were.
  std::vector<std::pair<const Field*, Value>> values;
  for (const auto& f : fields_) {
    json effective;
    // The environment is asked first and replaces both file and default. Its value is a text, so
    // numbers and booleans go through the text parsers: "0x1F" gives 31 for an integer field.
    if (const char* env = std::getenv(EnvName(f.key).c_str()); env != nullptr) {
      effective = std::string(env);
    } else if (const json* v = Lookup(layer, SplitKey(f.key)); v != nullptr) {
      effective = *v;
    }
    // A starting value only; each kind in the switch replaces it.
    Result<Value> converted = Error::New("unset");
    switch (f.kind) {
      case Kind::kText: {
        auto r = JsonToText(effective);
        converted = r ? Result<Value>(Value(*r)) : Result<Value>(r.error());
        break;
      }
      case Kind::kBool: {
        auto r = JsonToBool(effective);
        converted = r ? Result<Value>(Value(*r)) : Result<Value>(r.error());
        break;
      }
      case Kind::kSigned: {
        auto r = JsonToSigned(effective, f.bits);
        converted = r ? Result<Value>(Value(*r)) : Result<Value>(r.error());
        break;
      }
      case Kind::kUnsigned: {
        auto r = JsonToUnsigned(effective, f.bits);
        converted = r ? Result<Value>(Value(*r)) : Result<Value>(r.error());
        break;
      }
    }
    // Carries on after a failure, so that one run reports all the bad keys together.
    if (!converted) {
      problems.push_back("cannot parse '" + f.key + "' as " +
                         KindName(static_cast<int>(f.kind), f.bits) + ": " + converted.error().Text());
      continue;
    }
    values.emplace_back(&f, *converted);
  }
  if (!problems.empty()) {
    std::string text = std::to_string(problems.size()) + " error(s) decoding:\n";
    for (const auto& p : problems) text += "\n* " + p;
    return platform::Wrap(Error::New(text), "tools ConfigEmbedding Init Unmarshal failed");
  }
  // The field pointers are still valid, since nothing is added to fields_ during Init.
  for (const auto& [f, v] : values) f->set(v);
  // 8.
  log.Infof("Using config file: {}", path);
  return platform::OkStatus();
}

std::string ConfigEmbedding::Marshal(std::string_view format) const {
  json root = json::object();
  for (const auto& f : fields_) {
    auto parts = SplitKey(f.key);
    json* cur = &root;
    for (size_t i = 0; i + 1 < parts.size(); ++i) cur = &(*cur)[parts[i]];
    json value = ToJson(f.get());
    // An empty secret stays empty, so the output still shows that it has not been set.
    if (f.secret && value.is_string() && !value.get<std::string>().empty()) value = std::string(kMask);
    if (f.url && value.is_string()) value = platform::RedactUrl(value.get<std::string>());
    (*cur)[parts.back()] = std::move(value);
  }
  // The names come from EnvName, the same ones Init looks up. Texts are written as they are,
  // without quotes.
  if (format == "env") {
    std::string out;
    auto line = [&](const std::string& key, const json& v) {
      out += EnvName(key);
      out += '=';
      out += v.is_string() ? v.get<std::string>() : v.dump();
      out += '\n';
    };
    // Ungrouped keys are written before the grouped ones. Within each pass the order is the byte
    // order of the JSON object's keys, not the order of binding.
    for (const auto& [k, v] : root.items()) {
      if (!v.is_object()) line(k, v);
    }
    for (const auto& [k, group] : root.items()) {
      if (!group.is_object()) continue;
      for (const auto& [m, v] : group.items()) line(k + "." + m, v);
    }
    return out;
  }
  if (format == "yaml") {
    YAML::Emitter e;
    e.SetIndent(4);
    EmitYaml(e, root);
    return std::string(e.c_str()) + "\n";
  }
  std::string out;
  WriteIndented(out, root, 0);
  return out;
}

}  // namespace tools
