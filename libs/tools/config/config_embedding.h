// ConfigEmbedding: fills a configuration record from defaults, a JSON file and the environment.
//
// The record's fields are bound by dotted key ("http.port") before `Init`; the values they
// hold at that moment are the defaults. `Init` then merges the file over the defaults (keys
// matched without regard to case, unknown keys ignored), lets an environment variable
// PREFIX_KEY_PATH override each key (an empty variable counts as set), and stores every
// effective value back into its field with lenient conversions (texts parse as numbers or
// booleans, numbers and booleans become texts). A missing or unreadable file is only logged;
// a value that cannot be converted is an error.
//
// `Marshal` renders the effective record as "env" lines, "yaml" or (anything else) indented
// JSON, secrets masked.
//
// Not thread-safe: used once at start, before other threads exist.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/core/result.h"
#include "platform/log/logger.h"

namespace tools {

class ConfigEmbedding {
 public:
  // The text shown instead of a non-empty secret.
  static constexpr std::string_view kMask = "******";

  void Bind(std::string key, std::string* field, bool secret = false);
  // A URL whose password (user info) is masked wherever the value is shown.
  void BindUrl(std::string key, std::string* field);
  void Bind(std::string key, bool* field);
  void Bind(std::string key, int64_t* field);
  void Bind(std::string key, int32_t* field);
  void Bind(std::string key, uint64_t* field);
  void Bind(std::string key, uint32_t* field);
  void Bind(std::string key, std::atomic<uint64_t>* field);

  // Loads the record (see the class comment). Log lines go to `log`. Fails only when a value
  // cannot be converted: "tools ConfigEmbedding Init Unmarshal failed: <cause>".
  platform::Status Init(const std::string& path, const std::string& env_prefix,
                        const platform::log::Entry& log);

  std::string Marshal(std::string_view format) const;

  // The variable name of `key`: upper-case prefix, "_", upper-case key with "." as "_".
  std::string EnvName(std::string_view key) const;

 private:
  enum class Kind { kText, kBool, kSigned, kUnsigned };
  using Value = std::variant<std::string, bool, int64_t, uint64_t>;
  struct Field {
    std::string key;
    Kind kind;
    int bits;  // width of integer fields
    bool secret = false;
    std::function<Value()> get;
    std::function<void(const Value&)> set;
    bool url = false;  // shown with the password of its user info masked
  };

  std::vector<Field> fields_;
  std::string env_prefix_;
};

}  // namespace tools
