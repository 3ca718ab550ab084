// A view of an AMQP headers table for trace propagation: text values in and out.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "libs/tools/rabbitmq/amqp.h"

namespace tools::rabbitmq::middlewares {

class HeadersCarrier {
 public:
  explicit HeadersCarrier(amqp::Table& headers) : headers_(headers) {}

  // The text value of `key`; empty when absent or not text.
  std::string Get(std::string_view key) const {
    auto it = headers_.find(std::string(key));
    if (it == headers_.end()) return "";
    const auto* text = std::get_if<std::string>(&it->second);
    return text ? *text : "";
  }
  void Set(std::string_view key, std::string value) { headers_[std::string(key)] = std::move(value); }
  std::vector<std::string> Keys() const {
    std::vector<std::string> keys;
    for (const auto& [k, v] : headers_) keys.push_back(k);
    return keys;
  }

 private:
  amqp::Table& headers_;
};

}  // namespace tools::rabbitmq::middlewares
