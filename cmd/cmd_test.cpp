/*
 * Checks the version look-up on the compiled-in document and on small documents that must fail
 * with an exact error text.
 */
#include <gtest/gtest.h>

#include "cmd/connectors.h"

namespace cmd {
namespace {

TEST(LookupVersion, CompiledDocumentHasThisConnector) {
  auto v = LookupVersion(ConnectorsDocument(), "database_mysql");
  ASSERT_TRUE(v.ok()) << v.error().Text();
  EXPECT_EQ(*v, "2.9.1");
}

TEST(LookupVersion, Failures) {
  struct Case {
    std::string doc;
    std::string error;
  };
  // The last case has the entry, but its version is a number: a wrong type is reported as a parse
  // error, not as a missing key.
  const Case cases[] = {
      {R"({"other":{"version":"1","port":"2"}})",
       "cannot find key for plugin database_mysql in CONNECTORS.json file"},
      {"{not json", "cannot parse CONNECTORS.json"},
      {R"({"database_mysql":{"version":5}})", "cannot parse CONNECTORS.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    auto v = LookupVersion(c.doc, "database_mysql");
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace cmd
