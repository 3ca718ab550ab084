#include "platform/core/redact.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(RedactUrl, MasksPasswordsAndNothingElse) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://user:pass@host:6011/api", "http://user:xxxxx@host:6011/api"},
      {"http://user@host/", "http://user@host/"},
      {"http://host:6011/a@b", "http://host:6011/a@b"},
      {"POST \"http://u:p:q@h/x\": refused; again http://a:b@c", "POST \"http://u:xxxxx@h/x\": refused; again http://a:xxxxx@c"},
      {"http://u:p@ss@h", "http://u:xxxxx@h"},
      {"no url here", "no url here"},
      {"://:@", "://:xxxxx@"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(RedactUrl(in), want) << in;
}

}  // namespace
}  // namespace platform
