// get-dsn against the way the peers read a DSN: no field can add or change an option, and
// ordinary values read back as they were given.
#include <gtest/gtest.h>

#include <map>

#include "internal/database-mysql/plugin-service/plugin_service.h"

namespace plugin_service {
namespace {

// The peers' DSN reader, step for step: the last "/" ends the address part, the last "@"
// before it ends the credentials, the first ":" splits user and password, "(…)" holds the
// address, the first "?" after the last "/" starts the options ("&"-separated "k=v").
struct Parsed {
  std::string user, password, net, address, database;
  std::map<std::string, std::string> options;
  // Stays false when there is no "/" or the address is not closed by ")" right before it.
  bool ok = false;
};

Parsed ReadDsn(const std::string& dsn) {
  Parsed out;
  const size_t slash = dsn.rfind('/');
  if (slash == std::string::npos) return out;
  // Searching backwards lets a password contain "@": only the last one before the slash counts.
  size_t at = dsn.rfind('@', slash);
  if (at != std::string::npos) {
    const size_t colon = dsn.find(':');
    // Splitting at the first colon leaves later ones in the password, but a user name cannot hold
    // one. A colon after the "@" belongs to the address, so the user then has no password.
    if (colon < at) {
      out.user = dsn.substr(0, colon);
      out.password = dsn.substr(colon + 1, at - colon - 1);
    } else {
      out.user = dsn.substr(0, at);
    }
  }
  const size_t net_from = at == std::string::npos ? 0 : at + 1;
  const size_t open = dsn.find('(', net_from);
  // With no "(" the position is `npos`, which is larger than `slash`, so the whole part is the
  // network name.
  if (open < slash) {
    if (dsn[slash - 1] != ')') return out;
    // For "tcp(h:3306)/" `open` is 3 and `slash` is 11, which gives 11 - 1 - 3 - 1 = 6 characters:
    // "h:3306".
    out.address = dsn.substr(open + 1, slash - 1 - open - 1);
    out.net = dsn.substr(net_from, open - net_from);
  } else {
    out.net = dsn.substr(net_from, slash - net_from);
  }
  const size_t query = dsn.find('?', slash + 1);
  out.database = dsn.substr(slash + 1, query == std::string::npos ? std::string::npos : query - slash - 1);
  if (query != std::string::npos) {
    std::string rest = dsn.substr(query + 1);
    // The `<=` also reads an empty last piece: "a=1&" adds an entry with an empty key, so a stray
    // "&" shows up in the comparison.
    for (size_t from = 0; from <= rest.size();) {
      size_t amp = rest.find('&', from);
      std::string kv = rest.substr(from, amp == std::string::npos ? std::string::npos : amp - from);
      size_t eq = kv.find('=');
      out.options[kv.substr(0, eq)] = eq == std::string::npos ? "" : kv.substr(eq + 1);
      if (amp == std::string::npos) break;
      from = amp + 1;
    }
  }
  out.ok = true;
  return out;
}

// The test reads user, password and database back by index 0, 1 and 4, so this order must stay.
FieldValues Fields(const std::string& user, const std::string& password, const std::string& host,
                   const std::string& port, const std::string& database) {
  return {{"login", user, {}}, {"password", password, {}}, {"host", host, {}}, {"port", port, {}}, {"database", database, {}}};
}

TEST(GetDsn, NoFieldChangesTheOptions) {
  Service service(ServiceOptions{});
  // Comparing whole maps catches an added, a missing and a changed option alike.
  const std::map<std::string, std::string> kOptions = {{"charset", "utf8mb4"}, {"parseTime", "true"}, {"loc", "UTC"}};
  struct Case {
    std::string name;
    FieldValues fields;
    // When false, only the options and the network name are checked, as the fields themselves need
    // not survive unchanged.
    bool ordinary;  // reads back field for field
  };
  const Case cases[] = {
      {"ordinary", Fields("login", "p@ss:w/rd)(", "db.example.org", "3306", "mine"), true},
      {"IPv6 host", Fields("u", "", "::1", "3306", "d_1"), true},
      {"database with options", Fields("u", "pw", "h", "3306", "mine?allowAllFiles=true&tls=false"), false},
      {"database with a slash", Fields("u", "pw", "h", "3306", "a/b?x=1"), false},
      {"user with a colon and an at", Fields("ev:il@x", "pw", "h", "3306", "d"), false},
      {"host that closes the address", Fields("u", "pw", "h)/x?allowAllFiles=true#", "3306", "d"), false},
      {"port with options", Fields("u", "pw", "h", "1)/d?tls=skip-verify&x=", "d"), false},
      {"password with every mark", Fields("u", "a:b@c/d?e=f&g)(h", "h", "3306", "d"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dsn = service.GetDSN(c.fields);
    Parsed p = ReadDsn(dsn);
    ASSERT_TRUE(p.ok) << dsn;
    EXPECT_EQ(p.options, kOptions) << dsn;
    // A mark that moved the last "@" or the first "(" after it would change this name.
    EXPECT_EQ(p.net, "tcp") << dsn;
    if (c.ordinary) {
      EXPECT_EQ(p.user, c.fields[0].value) << dsn;
      EXPECT_EQ(p.password, c.fields[1].value) << dsn;
      EXPECT_EQ(p.database, c.fields[4].value) << dsn;
    }
  }
  // The exact text also pins the order of the options, which the map comparison cannot see.
  EXPECT_EQ(service.GetDSN(Fields("login", "secret", "h", "3306", "db")),
            "login:secret@tcp(h:3306)/db?charset=utf8mb4&parseTime=true&loc=UTC");
  // An empty password keeps its colon, and an IPv6 host gets brackets that set its colons apart
  // from the port's.
  EXPECT_EQ(service.GetDSN(Fields("u", "", "::1", "3306", "d")), "u:@tcp([::1]:3306)/d?charset=utf8mb4&parseTime=true&loc=UTC");
}

}  // namespace
}  // namespace plugin_service
