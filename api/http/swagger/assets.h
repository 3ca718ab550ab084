// The API browser's files, embedded in the binary at build time.
#pragma once

#include <string_view>
#include <vector>

namespace api_http::swagger {

struct Asset {
  std::string_view name;          // path under /swagger/
  std::string_view content_type;
  const char* begin;
  const char* end;
  std::string_view Content() const { return {begin, static_cast<size_t>(end - begin)}; }
};

const std::vector<Asset>& Assets();

}  // namespace api_http::swagger
