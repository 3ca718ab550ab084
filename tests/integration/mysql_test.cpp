// The MySQL data source against the real MariaDB of scripts/services, through the service's
// HTTP endpoints (in process) and directly.
#include "tests/integration/mysql_fixture.h"

namespace {

using namespace std::chrono_literals;
using namespace mysql_fixture;
using testing_support::HttpConnection;
using testing_support::Request;

// With every data slot taken (a bound of one, no queue): the operational routes answer, a
// further data request gets the JSON 503 with Retry-After at once, and the running statement
// still stops when its client leaves.
TEST_F(MySQL, FullServiceRefusesDataRequestsButAnswersOperationalRoutes) {
  // A server of its own, so that the bound of one does not touch the server the suite shares.
  Server busy([](config::Config& c) {
    c.http.max_active_requests = 1;
    c.http.max_queued_requests = 0;
  });
  {
    HttpConnection hog(busy.port);
    // The sleep outlasts the steps below, so the slot stays taken until hog is closed at the end
    // of the block.
    StartLoad(hog, "SELECT SLEEP(30) AS s /*busy-hog*/", "busy-hog");
    // StartLoad returns quietly when its wait runs out. Without this check the refusal below could
    // be tested on a service whose slot is still free.
    ASSERT_EQ(RunningStatements("busy-hog"), 1);

    for (const char* path : {"/api/health-check", "/metrics_v2", "/api/v1/info", "/api/v1/aggregate-func-implemented"}) {
      EXPECT_EQ(Request(busy.port, "GET", path).status, 200) << path;
    }
    auto refused = Request(busy.port, "POST", "/api/v1/get-rows",
                           R"({"connect_fields":)" + ConnectFields() + R"(,"query_fields":)" + Sql("SELECT 1") + "}");
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.headers["retry-after"], "5");
    EXPECT_EQ(refused.headers["content-type"], "application/json; charset=utf-8");
    // rfind with position 0 can match only at the start, so this is a prefix check: the fields are
    // pinned up to the title, and the rest of the body is left open.
    EXPECT_EQ(refused.body.rfind(R"({"code":"service unavailable","httpCode":503,"title":"Service unavailable",)", 0), 0u)
        << refused.body;
  }
  // Five seconds is far below the SLEEP(30), so an end within it means that the statement was
  // stopped and did not run out by itself.
  EXPECT_TRUE(WaitNoneRunning("busy-hog", 5s));
}

// A stop while a stream is open: the client gets one last line that says the data was cut,
// then the end of the response; the statement stops on the server.
TEST_F(MySQL, ShutdownEndsAnOpenStreamWithAnErrorLine) {
  // This test stops its server, so it cannot use the shared one, which later tests still need.
  Server doomed;
  HttpConnection client(doomed.port);
  StartLoad(client, "SELECT SLEEP(30) AS s /*doomed-stream*/", "doomed-stream");
  ASSERT_EQ(RunningStatements("doomed-stream"), 1);
  doomed.Stop();
  auto res = client.ReadResponse();
  // The 200 went out with the headers before the stop, so the failure can be told only in the
  // body. That is why the last line carries complete false and an error text, and clients must
  // read it to know whether they have the full data.
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body,
            R"({"data":null,"progress":0,"total":0,"complete":false,"error":"the service is stopping; the data is incomplete"})"
            "\n");
  EXPECT_TRUE(WaitNoneRunning("doomed-stream", 5s));
}

// One row of extreme values goes through load-data, get-rows and aggregate, and each must give a
// value the same JSON form. get-columns then has to describe the same columns in a way that fits
// that form.
TEST_F(MySQL, TypeFidelityThroughEveryRowEndpoint) {
  // The empty mode lets the zero date in, whatever mode the server has by default. It reaches the
  // INSERT because Exec sends the whole list over one connection.
  Exec({"SET SESSION sql_mode = ''", "DROP TABLE IF EXISTS types",
        "CREATE TABLE types (ti TINYINT, tiu TINYINT UNSIGNED, si SMALLINT, mi MEDIUMINT, i INT, iu INT UNSIGNED, "
        "bi BIGINT, biu BIGINT UNSIGNED, bo BOOLEAN, y YEAR, f FLOAT, d DOUBLE, de DECIMAL(20,5), bit1 BIT(1), "
        "bit10 BIT(10), dt DATE, dtz DATE, dtm DATETIME(3), ts TIMESTAMP NULL, tm TIME, c CHAR(5), vc VARCHAR(20), "
        "bin BINARY(2), vb VARBINARY(4), bl BLOB, tb TINYBLOB, e ENUM('a','b'), st SET('x','y'), j JSON, "
        "g GEOMETRY, nul INT)",
        "INSERT INTO types VALUES (-128, 255, -32768, 8388607, -2147483648, 4294967295, -9223372036854775808, "
        "18446744073709551615, TRUE, 2024, 1.5, 1e300, 12345.678, b'1', b'1000000001', '2024-02-29', '0000-00-00', "
        "'2024-03-05 10:20:30.500', '2024-03-05 10:20:30', '-01:00:00', 'é', 'привет', 0xFF00, 0xC3, 0xFFFE, 'A', "
        "'b', 'x,y', '{\"a\": 1}', POINT(1, 2), NULL)"});
  // Keys come in alphabetical order, not in table order. Unsigned integers are strings (255
  // becomes "255") while signed ones are numbers. BIT is written in whole bytes, so the ten bits
  // 1000000001 become sixteen digits. A byte that is not valid UTF-8 turns into U+FFFD: 0xFFFE
  // gives two of them, 0xC3 gives one. The zero date comes out as year 1, and the fraction .500 is
  // shortened to .5.
  const std::string row =
      "{\"bi\":-9223372036854775808,\"bin\":\"\xEF\xBF\xBD\\u0000\",\"bit1\":\"00000001\","
      "\"bit10\":\"0000001000000001\",\"biu\":\"18446744073709551615\",\"bl\":\"\xEF\xBF\xBD\xEF\xBF\xBD\",\"bo\":1,"
      "\"c\":\"é\",\"d\":1e+300,\"de\":12345.678,\"dt\":\"2024-02-29T00:00:00Z\",\"dtm\":\"2024-03-05T10:20:30.5Z\","
      "\"dtz\":\"0001-01-01T00:00:00Z\",\"e\":\"b\",\"f\":1.5,"
      "\"g\":\"\\u0000\\u0000\\u0000\\u0000\\u0001\\u0001\\u0000\\u0000\\u0000\\u0000\\u0000\\u0000\\u0000\\u0000"
      "\\u0000\xEF\xBF\xBD?\\u0000\\u0000\\u0000\\u0000\\u0000\\u0000\\u0000@\","
      "\"i\":-2147483648,\"iu\":\"4294967295\",\"j\":\"{\\\"a\\\": 1}\",\"mi\":8388607,\"nul\":null,\"si\":-32768,"
      "\"st\":\"x,y\",\"tb\":\"A\",\"ti\":-128,\"tiu\":\"255\",\"tm\":\"-01:00:00\",\"ts\":\"2024-03-05T10:20:30Z\","
      "\"vb\":\"\xEF\xBF\xBD\",\"vc\":\"привет\",\"y\":2024}";
  auto load = Post("/api/v1/load-data", R"({"connect_fields":)" + ConnectFields() + R"(,"query_fields":)" +
                                            Sql("SELECT * FROM types") + R"(,"limit":10})");
  EXPECT_EQ(load.body, "{\"data\":[" + row + "],\"progress\":0,\"total\":0,\"complete\":true,\"error\":\"\"}\n");
  auto rows = Post("/api/v1/get-rows",
                   R"({"connect_fields":)" + ConnectFields() + R"(,"query_fields":)" + Sql("SELECT * FROM types") + "}");
  EXPECT_EQ(rows.body, "{\"rows\":[" + row + "],\"total\":1}");
  // Grouping must not change the form of a value: bit10, biu and dtm look here as they do in the
  // plain row. The sum of the DECIMAL(20,5) column stays a number and drops its trailing zeros,
  // 12345.67800 becoming 12345.678.
  auto agg = Post("/api/v1/aggregate", R"({"connect_fields":)" + ConnectFields() +
                                           R"(,"rule_group":[{"table_name":["types"],"column":[{"name":"bit10"},{"name":"dtm"},{"name":"biu"},{"name":"de","as":"sum_de","fun":"SUM"}],"group":["bit10","dtm","biu"]}]})");
  EXPECT_EQ(agg.body,
            R"({"rows":[{"bit10":"0000001000000001","biu":"18446744073709551615","dtm":"2024-03-05T10:20:30.5Z","sum_de":12345.678}]})");
  // The query ends in a semicolon here, which get-columns has to accept. In the expected entries
  // BaseType follows the JSON form of the values: 0 for what is sent as a string, unsigned
  // integers and BIT included, 1 for numbers and 2 for dates with or without a time.
  auto cols = Post("/api/v1/get-columns",
                   R"({"connect_fields":)" + ConnectFields() + R"(,"query_fields":)" + Sql("SELECT * FROM types;") + "}");
  for (const char* expected :
       {R"({"Name":"ti","Path":"ti","Type":"TINYINT","BaseType":1})", R"({"Name":"tiu","Path":"tiu","Type":"UNSIGNED TINYINT","BaseType":0})",
        R"({"Name":"biu","Path":"biu","Type":"UNSIGNED BIGINT","BaseType":0})", R"({"Name":"y","Path":"y","Type":"YEAR","BaseType":1})",
        R"({"Name":"de","Path":"de","Type":"DECIMAL","BaseType":1})", R"({"Name":"dtm","Path":"dtm","Type":"DATETIME","BaseType":2})",
        R"({"Name":"ts","Path":"ts","Type":"TIMESTAMP","BaseType":2})", R"({"Name":"bit1","Path":"bit1","Type":"BIT","BaseType":0})",
        R"({"Name":"vc","Path":"vc","Type":"VARCHAR","BaseType":0})", R"({"Name":"c","Path":"c","Type":"CHAR","BaseType":0})"}) {
    EXPECT_NE(cols.body.find(expected), std::string::npos) << expected << "\n" << cols.body;
  }
  // The columns of raw bytes are left out of the description although the row endpoints do deliver
  // them. The quotes belong to the search text: a bare g would be found in "progress_type".
  for (const char* excluded : {"\"bin\"", "\"vb\"", "\"bl\"", "\"g\""}) {
    EXPECT_EQ(cols.body.find(excluded), std::string::npos) << excluded << "\n" << cols.body;
  }
}

// DECIMAL values keep every digit a double cannot carry; the others stay as before. A double
// of 2^53 or more is written with its shortest digits.
TEST_F(MySQL, DecimalsKeepTheirDigitsThroughEveryRowEndpoint) {
  // Column b is 2^53 + 1, which a double would round to 9007199254740992, and e uses all 65 digits
  // a DECIMAL can have. c shows that 5.00 is written as 5, and f that a tiny DECIMAL comes as
  // 1e-30. g is a real DOUBLE for contrast: its 20 digits shrink to 17 significant ones followed
  // by zeros.
  const std::string sql =
      "SELECT CAST('12345678901234567890.123456789' AS DECIMAL(65,30)) AS a, CAST(9007199254740993 AS DECIMAL(20,0)) AS b, "
      "CAST(5 AS DECIMAL(10,2)) AS c, CAST(0.1 AS DECIMAL(5,1)) AS d, "
      "CAST('-99999999999999999999999999999999999.999999999999999999999999999999' AS DECIMAL(65,30)) AS e, "
      "CAST('0.000000000000000000000000000001' AS DECIMAL(65,30)) AS f, CAST(12345678901234567890 AS DOUBLE) AS g";
  const std::string row =
      R"({"a":12345678901234567890.123456789,"b":9007199254740993,"c":5,"d":0.1,)"
      R"("e":-99999999999999999999999999999999999.999999999999999999999999999999,"f":1e-30,"g":12345678901234567000})";
  auto load = Post("/api/v1/load-data", R"({"connect_fields":)" + ConnectFields() + R"(,"query_fields":)" + Sql(sql) +
                                            R"(,"limit":10})");
  EXPECT_EQ(load.body, "{\"data\":[" + row + "],\"progress\":0,\"total\":0,\"complete\":true,\"error\":\"\"}\n");
  auto rows = Post("/api/v1/get-rows", R"({"connect_fields":)" + ConnectFields() + R"(,"query_fields":)" + Sql(sql) +
                                           R"(,"limit":10,"offset":0})");
  EXPECT_EQ(rows.body, R"({"rows":[)" + row + R"(],"total":1})");
}

// The limit of load-data is the number of rows in one line, not a cap on the result. Each line is
// a JSON object of its own, and complete is true on the last one only.
TEST_F(MySQL, LoadDataChunking) {
  Exec({"DROP TABLE IF EXISTS five", "CREATE TABLE five (n INT)", "INSERT INTO five VALUES (1),(2),(3),(4),(5)"});
  auto load = [](const std::string& sql, int limit) {
    return Post("/api/v1/load-data", R"({"connect_fields":)" + ConnectFields() + R"(,"query_fields":)" + Sql(sql) +
                                         R"(,"limit":)" + std::to_string(limit) + "}")
        .body;
  };
  auto line = [](const std::string& data, bool complete) {
    return "{\"data\":" + data + ",\"progress\":0,\"total\":0,\"complete\":" + (complete ? "true" : "false") +
           ",\"error\":\"\"}\n";
  };
  // Five rows in twos make three lines, and the short third one closes the stream.
  EXPECT_EQ(load("SELECT n FROM five ORDER BY n", 2),
            line(R"([{"n":1},{"n":2}])", false) + line(R"([{"n":3},{"n":4}])", false) + line(R"([{"n":5}])", true));
  // Four rows fill two lines exactly. Both are sent with complete false, so an empty line has to
  // follow to mark the end. A client must therefore accept a final line without rows.
  EXPECT_EQ(load("SELECT n FROM five WHERE n < 5 ORDER BY n", 2),
            line(R"([{"n":1},{"n":2}])", false) + line(R"([{"n":3},{"n":4}])", false) + line("[]", true));
  // A limit of zero or below means no splitting: the whole result comes in one line.
  EXPECT_EQ(load("SELECT n FROM five ORDER BY n", 0), line(R"([{"n":1},{"n":2},{"n":3},{"n":4},{"n":5}])", true));
  EXPECT_EQ(load("SELECT n FROM five ORDER BY n", -3), line(R"([{"n":1},{"n":2},{"n":3},{"n":4},{"n":5}])", true));
  EXPECT_EQ(load("SELECT n FROM five WHERE n > 9", 2), line("[]", true));
  // A row is a JSON object keyed by column name, so of two columns with the same name the last one
  // wins: a is 2.
  EXPECT_EQ(load("SELECT 1 AS a, 2 AS a", 2), line(R"([{"a":2}])", true));
  // Failures after the headers: one error line with the server's own message.
  std::string syntax = load("SELEC n FROM five", 2);
  EXPECT_EQ(syntax.rfind("{\"data\":null,\"progress\":0,\"total\":0,\"complete\":false,\"error\":\"Error 1064 (42000): "
                         "You have an error in your SQL syntax",
                         0),
            0u)
      << syntax;
  // A refused login also comes as status 200 with an error line, while check-connection answers
  // the same wrong password with 400.
  auto bad_login = Post("/api/v1/load-data", R"({"connect_fields":)" + ConnectFields("wrong") + R"(,"query_fields":)" +
                                                 Sql("SELECT 1") + R"(,"limit":1})");
  EXPECT_EQ(bad_login.status, 200);
  EXPECT_NE(bad_login.body.find("\"error\":\"Error 1045 (28000): Access denied for user"), std::string::npos)
      << bad_login.body;
}

// Every data-source figure moves with the request that does what it counts.
TEST_F(MySQL, DataSourceMetricsMoveWithTheirRequests) {
  // The figures are read before and after, and only their differences are checked, so counts from
  // earlier work do not matter. The steps in between are chosen so that each outcome happens at
  // least once: ok, error, killed, cut and a refused login.
  Server s;
  auto metrics = [&] { return Request(s.port, "GET", "/metrics_v2").body; };
  auto load = [&](const std::string& sql, int limit) {
    return Request(s.port, "POST", "/api/v1/load-data",
                   R"({"connect_fields":)" + ConnectFields() + R"(,"query_fields":)" + Sql(sql) + R"(,"limit":)" +
                       std::to_string(limit) + "}")
        .body;
  };
  const std::string before = metrics();

  // Reads a table of information_schema, so the aggregate needs no table made by the test. The two
  // parts of table_name are the schema and the table.
  auto agg = Request(s.port, "POST", "/api/v1/aggregate",
                     R"({"connect_fields":)" + ConnectFields() +
                         R"(,"rule_group":[{"table_name":["information_schema","CHARACTER_SETS"],"column":[{"name":"MAXLEN","as":"n","fun":"MAX"}]}]})");
  EXPECT_EQ(agg.status, 200) << agg.body;
  // Five rows with a limit of 2 go out as three arrays, the basis of the row and byte figures
  // expected below.
  std::string five = load("SELECT seq AS n FROM seq_1_to_5", 2);
  EXPECT_NE(five.find(R"("complete":true)"), std::string::npos) << five;
  std::string bad = load("SELECT no_such_column FROM seq_1_to_5", 2);
  EXPECT_NE(bad.find("Unknown column"), std::string::npos) << bad;
  {
    // Leaving this block closes the connection while the statement still sleeps. That one step has
    // to move three figures: the killed outcome, the killed statements and the cut streams.
    HttpConnection gone(s.port);
    StartLoad(gone, "SELECT SLEEP(30) AS s /*metrics-gone*/", "metrics-gone");
  }
  // The kill must have happened before the second reading, or its figures could still be at their
  // old values.
  ASSERT_TRUE(WaitNoneRunning("metrics-gone", 5s));
  auto refused = Request(s.port, "POST", "/api/module/v1/check-connection",
                         R"({"connect_fields":)" + ConnectFields("wrong-password") + "}");
  EXPECT_EQ(refused.status, 400);
  std::this_thread::sleep_for(200ms);  // the cut stream's producer counts its end as it leaves

  const std::string after = metrics();
  struct Moved {
    std::string name;
    std::vector<std::string> labels;
    double by;  // at least
  };
  // The byte figure is taken from the row arrays alone, without the rest of each line: 17 + 17 + 9
  // = 43 bytes for five rows in twos. Where a label is given, only that endpoint, outcome or kind
  // has to move.
  const Moved moved[] = {
      {"mysql_statements_total", {R"(endpoint="aggregate")", R"(outcome="ok")"}, 1},
      {"mysql_statement_duration_seconds_count", {R"(endpoint="aggregate")"}, 1},
      {"mysql_statements_total", {R"(endpoint="load-data")", R"(outcome="ok")"}, 1},
      {"mysql_statements_total", {R"(endpoint="load-data")", R"(outcome="error")"}, 1},
      {"mysql_statements_total", {R"(endpoint="load-data")", R"(outcome="killed")"}, 1},
      {"mysql_killed_statements_total", {}, 1},
      {"load_data_rows_total", {}, 5},
      {"load_data_bytes_total", {}, static_cast<double>(std::string(R"([{"n":1},{"n":2}][{"n":3},{"n":4}][{"n":5}])").size())},
      {"load_data_streams_total", {R"(outcome="complete")"}, 1},
      {"load_data_streams_total", {R"(outcome="error")"}, 1},
      {"load_data_streams_total", {R"(outcome="cut")"}, 1},
      {"mysql_connect_failures_total", {R"(kind="auth")"}, 1},
  };
  for (const auto& m : moved) {
    SCOPED_TRACE(m.name + (m.labels.empty() ? "" : " " + m.labels[0]));
    // Compared as a lower bound, since several steps can add to the same figure: both the good and
    // the failed load-data call belong to one endpoint, for example.
    EXPECT_GE(Metric(after, m.name, m.labels) - Metric(before, m.name, m.labels), m.by);
  }
}

// Covers the order, offset and limit of get-rows, and then how the routes tell a syntax error,
// another SQL error and a refused login apart.
TEST_F(MySQL, RowPagesAndErrors) {
  // The doubled backtick makes a column whose name holds one, we`ird. Ordering by it below works
  // only if the service quotes the name again when it builds the statement.
  Exec({"DROP TABLE IF EXISTS pages", "CREATE TABLE pages (x INT, `we``ird` INT)",
        "INSERT INTO pages VALUES (1,10),(2,20),(3,30),(4,40),(5,50)"});
  auto rows = [](const std::string& extra) {
    return Post("/api/v1/get-rows", R"({"connect_fields":)" + ConnectFields() + R"(,"query_fields":)" +
                                        Sql("SELECT x, `we``ird` FROM pages") + extra + "}");
  };
  // In descending order x runs 5, 4, 3, 2, 1; skipping one and taking two leaves 4 and 3. The
  // total stays 5 because it counts the whole query, not the page. The order column may carry the
  // prefix t.
  EXPECT_EQ(rows(R"(,"limit":2,"offset":1,"order_by":"t.x","sort_order":2)").body,
            R"({"rows":[{"we`ird":40,"x":4},{"we`ird":30,"x":3}],"total":5})");
  EXPECT_EQ(rows(R"(,"limit":1,"order_by":"we`ird","sort_order":0)").body, R"({"rows":[{"we`ird":10,"x":1}],"total":5})");
  // A limit of -1 means no limit, so the page holds the five rows.
  EXPECT_EQ(rows(R"(,"limit":-1,"order_by":"x")").body,
            R"({"rows":[{"we`ird":10,"x":1},{"we`ird":20,"x":2},{"we`ird":30,"x":3},{"we`ird":40,"x":4},{"we`ird":50,"x":5}],"total":5})");
  auto none = Post("/api/v1/get-rows", R"({"connect_fields":)" + ConnectFields() + R"(,"query_fields":)" +
                                           Sql("SELECT x FROM pages WHERE x > 9") + "}");
  // An empty result gives null for rows, not an empty array, so clients have to handle both kinds
  // of value.
  EXPECT_EQ(none.body, R"({"rows":null,"total":0})");
  // An offset without a limit is answered with 500, so a caller that wants to skip rows has to
  // send a limit as well.
  auto offset_only = rows(R"(,"offset":2)");
  EXPECT_EQ(offset_only.status, 500);
  // A syntax error is reported as a validation error tied to the query field, so a form can show
  // it beside the input. The unknown table further down is also a 400, but with the plain code
  // "bad request".
  auto syntax = Post("/api/v1/get-columns", R"({"connect_fields":)" + ConnectFields() + R"(,"query_fields":)" +
                                                Sql("SELEC 1") + "}");
  EXPECT_EQ(syntax.status, 400);
  EXPECT_NE(syntax.body.find(R"("code":"validation error")"), std::string::npos);
  EXPECT_NE(syntax.body.find(R"("message":"syntax error: You have an error in your SQL syntax)"), std::string::npos);
  EXPECT_NE(syntax.body.find(R"("errors":{"query":{"key":"syntax error","condition":""}})"), std::string::npos);
  // The description lists both columns of the same name, in the order of the query. In row data
  // the two would collapse into a single key.
  auto dup = Post("/api/v1/get-columns", R"({"connect_fields":)" + ConnectFields() + R"(,"query_fields":)" +
                                             Sql("SELECT 1 AS x, 2 AS x") + "}");
  EXPECT_EQ(dup.body,
            R"({"columns":[{"Name":"x","Path":"x","Type":"INT","BaseType":1},{"Name":"x","Path":"x","Type":"INT","BaseType":1}],"progress_type":null})");
  auto unknown_table = Post("/api/v1/get-columns", R"({"connect_fields":)" + ConnectFields() + R"(,"query_fields":)" +
                                                       Sql("SELECT * FROM nowhere") + "}");
  EXPECT_EQ(unknown_table.status, 400);
  EXPECT_NE(unknown_table.body.find(R"("code":"bad request")"), std::string::npos);
  auto check = Post("/api/module/v1/check-connection", R"({"connect_fields":)" + ConnectFields("wrong") + "}");
  EXPECT_EQ(check.status, 400);
  EXPECT_NE(check.body.find(R"("message":"connect failed","error":"Error 1045 (28000): Access denied)"),
            std::string::npos)
      << check.body;
  EXPECT_EQ(Post("/api/module/v1/check-connection", R"({"connect_fields":)" + ConnectFields() + "}").status, 200);
}

// The list is sorted by schema, table and column name, and it is paged by table: a page of two
// tables holds here the three columns that belong to them.
TEST_F(MySQL, TableListPagingAndGrouping) {
  // The name aaa_list is meant to sort ahead of the other schemas, so these tables stand at offset
  // 0. t2 is created before t1, and its column b before a, so creation order cannot pass for
  // sorted order. The first DROP clears what an aborted run may have left.
  Exec({"DROP DATABASE IF EXISTS aaa_list", "CREATE DATABASE aaa_list", "CREATE TABLE aaa_list.t2 (b INT, a TEXT)",
        "CREATE TABLE aaa_list.t1 (z INT)"});
  auto list = [](int offset, int limit) {
    return Post("/api/v1/table-list", R"({"connect_fields":)" + ConnectFields() + R"(,"offset":)" +
                                          std::to_string(offset) + R"(,"limit":)" + std::to_string(limit) + "}")
        .body;
  };
  std::string first = list(0, 2);
  // Only the start of the body is compared, because the total also counts tables that this test
  // did not make.
  EXPECT_EQ(first.rfind(R"({"rows":[{"name":"t1","scheme":"aaa_list","columns":[{"name":"z","type":"int"}]},)"
                        R"({"name":"t2","scheme":"aaa_list","columns":[{"name":"a","type":"text"},{"name":"b","type":"int"}]}],"total":)",
                        0),
            0u)
      << first;
  // Here a limit of 0 gives an empty page, unlike load-data, where 0 asks for the whole result.
  EXPECT_EQ(list(0, 0).rfind(R"({"rows":[],"total":)", 0), 0u);
  EXPECT_EQ(list(1, 1).rfind(R"({"rows":[{"name":"t2","scheme":"aaa_list")", 0), 0u);
  // Dropped again so that the schema does not stay at the head of the list for whoever reads it
  // next.
  Exec({"DROP DATABASE aaa_list"});
}

// Text operands that hold a NUL, a 0x1A or a backslash match exactly the rows that hold them
// (the decoys hold what a wrong escape would turn them into).
TEST_F(MySQL, SpecialCharactersInOperandsMatchExactly) {
  Exec({"DROP TABLE IF EXISTS texts", "CREATE TABLE texts (t VARCHAR(20))",
        "INSERT INTO texts VALUES ('a\\0b'), ('ax00b'), ('a\\Zb'), ('ax1ab'), ('a\\\\b'), ('ab'), ('a%b')"});
  auto matching = [](const std::string& filter) {
    return Post("/api/v1/aggregate", R"({"connect_fields":)" + ConnectFields() +
                                         R"(,"rule_group":[{"table_name":["texts"],"column":[{"name":"t"}],"group":["t"],)"
                                         R"("sort":[{"name":"t","direction":1}],"filter":[)" + filter + "]}]}")
        .body;
  };
  struct Case {
    std::string filter, rows;
  };
  const Case cases[] = {
      {R"({"name":"t","action":"EQ","value":"a\u0000b"})", R"([{"t":"a\u0000b"}])"},
      {R"({"name":"t","action":"EQ","value":"a\u001ab"})", R"([{"t":"a\u001ab"}])"},
      {R"({"name":"t","action":"EQ","value":"a\\b"})", R"([{"t":"a\\b"}])"},
      {R"({"name":"t","action":"LIKE","value":"a\\b"})", R"([{"t":"a\\b"}])"},
      {R"({"name":"t","action":"START_LIKE","value":"a\\"})", R"([{"t":"a\\b"}])"},
      {R"({"name":"t","action":"END_LIKE","value":"\u0000b"})", R"([{"t":"a\u0000b"}])"},
      {R"({"name":"t","action":"LIKE","value":"a_b"})",  // _ and % stay wildcards
       R"([{"t":"a\u0000b"},{"t":"a\u001ab"},{"t":"a%b"},{"t":"a\\b"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    EXPECT_EQ(matching(c.filter), R"({"rows":)" + c.rows + "}");
  }
}

// get-columns describes a statement without running it: writes and DDL change nothing, and
// describing takes one login (no KILL for a result that was read to its end).
TEST_F(MySQL, GetColumnsNeverRunsTheStatement) {
  Exec({"DROP TABLE IF EXISTS victim", "DROP TABLE IF EXISTS made_by_describe", "CREATE TABLE victim (id INT)",
        "INSERT INTO victim VALUES (1), (2)"});
  auto columns = [](const std::string& sql) {
    return Post("/api/v1/get-columns", R"({"connect_fields":)" + ConnectFields() + R"(,"query_fields":)" + Sql(sql) + "}");
  };
  // The counter is read first and compared after the describing calls. A description that dropped
  // its result half read would need a KILL and move it.
  const uint64_t kills_before = plugin_service::KillsQueued();
  auto described = columns("SELECT id, id * 2 AS twice FROM victim");
  EXPECT_EQ(described.status, 200);
  EXPECT_NE(described.body.find(R"({"Name":"twice","Path":"twice","Type":"BIGINT")"), std::string::npos) << described.body;
  EXPECT_EQ(plugin_service::KillsQueued(), kills_before);

  // Each statement would change victim or create a table if it were run. They still get a 200,
  // with null for columns, because they have no result to describe.
  for (const char* sql : {"DELETE FROM victim", "UPDATE victim SET id = 9", "INSERT INTO victim VALUES (3)",
                          "DROP TABLE victim", "CREATE TABLE made_by_describe (x INT)", "TRUNCATE TABLE victim"}) {
    SCOPED_TRACE(sql);
    auto r = columns(sql);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"columns":null,"progress_type":null})");  // no result columns
    auto handle = plugin_service::Handle::Open(Params());
    auto conn = (*handle)->Acquire();
    // One number stands for both the row count and the contents: two rows with ids 1 and 2 give 2
    // * 100 + 3 = 203. After the INSERT it would be 306, after the UPDATE 218, after the DELETE
    // NULL, and after the DROP the query itself would fail.
    auto sum = (*conn)->QueryInt(platform::Context::Background(), "SELECT COUNT(*) * 100 + SUM(id) FROM victim");
    ASSERT_TRUE(sum.ok()) << sum.error().Text();
    EXPECT_EQ(*sum, 203);
    auto made = (*conn)->QueryInt(platform::Context::Background(),
                                  "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_NAME = 'made_by_describe'");
    EXPECT_EQ(*made, 0);
  }
  // Although nothing is run, the server still resolves the names, so a table that does not exist
  // is reported as a 400.
  auto bad = columns("DELETE FROM no_such_table");
  EXPECT_EQ(bad.status, 400) << bad.body;
  EXPECT_EQ(plugin_service::KillsQueued(), kills_before);
}

// Medians of NULL groups (plain, filtered, joined), a lone median, functions the source does
// not offer, and numbers beyond a double's digits, each against hand-written SQL.
TEST_F(MySQL, MediansOfNullGroupsAndExactNumbers) {
  // The NULL region holds the prices 100, 200, 300 and one NULL. Its median is therefore 200, and
  // 250 once the filter keeps only prices above 150. Losing the NULL group, or counting its NULL
  // price, would show in the cases below.
  Exec({"DROP TABLE IF EXISTS med", "DROP TABLE IF EXISTS med_kinds", "DROP TABLE IF EXISTS nums",
        "CREATE TABLE med (id INT PRIMARY KEY, region VARCHAR(10) NULL, kind_id INT, price INT)",
        "INSERT INTO med VALUES (1,'a',1,10),(2,'a',1,20),(3,NULL,1,100),(4,NULL,2,200),(5,NULL,1,300),(6,'b',2,7),"
        "(7,NULL,2,NULL)",
        "CREATE TABLE med_kinds (id INT, kind VARCHAR(5))", "INSERT INTO med_kinds VALUES (1,'x'),(2,'y')",
        "CREATE TABLE nums (u BIGINT UNSIGNED)",
        "INSERT INTO nums VALUES (9007199254740992),(9007199254740993),(18446744073709551615)"});
  auto aggregate = [](const std::string& rules) {
    return Post("/api/v1/aggregate", R"({"connect_fields":)" + ConnectFields() + R"(,"rule_group":)" + rules + "}");
  };
  // The NULL group's median, ten times (to keep a .5): by the server's own MEDIAN over that group.
  auto null_median = [](const std::string& where) {
    // MEDIAN is a window function here and repeats its value on each row, so DISTINCT brings it
    // down to one. The factor ten keeps a half in an integer: 250 comes back as 2500. Each kind_id
    // matches one row of med_kinds, so the join neither adds nor removes prices, and the same
    // query serves the cases without a join.
    return OracleInt("SELECT DISTINCT CAST(10 * MEDIAN(price) OVER () AS SIGNED) FROM med JOIN med_kinds ON "
                     "med_kinds.id = med.kind_id WHERE region IS NULL AND price IS NOT NULL" + where);
  };
  struct Case {
    std::string name, rules;
    int64_t oracle_tenfold;
  };
  // The text starts inside the column array and closes it after the median, so that a case can add
  // its filter or a second rule behind it.
  const std::string median_by_region = R"({"name":"region"},{"name":"price","as":"med","fun":"MEDIAN"}],"group":["region"])";
  const Case cases[] = {
      {"plain", R"([{"table_name":["med"],"column":[)" + median_by_region + "}]", null_median("")},
      {"filtered",
       R"([{"table_name":["med"],"column":[)" + median_by_region + R"(,"filter":[{"name":"price","action":"GT","value":150}]}])",
       null_median(" AND price > 150")},
      {"joined",
       R"([{"table_name":["med"],"column":[)" + median_by_region + R"(},{"table_name":["med_kinds"],"foreign_key":"id",)"
       R"("join_table":["med"],"join_column":"kind_id","join_type":"INNER","column":[{"name":"kind","as":"k","fun":"COUNT"}]}])",
       null_median("")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = aggregate(c.rules);
    ASSERT_EQ(r.status, 200) << r.body;
    // The prices are integers, so a median is whole or ends in .5, and the remainder by ten is 0
    // or 5. 2000 becomes "200", and 1505 would become "150.5".
    const std::string tenth = c.oracle_tenfold % 10 == 0 ? std::to_string(c.oracle_tenfold / 10)
                                                           : std::to_string(c.oracle_tenfold / 10) + ".5";
    // The comma is part of the search, so that 200 cannot match 2000 or 200.5. It is there because
    // the keys are sorted and region follows med.
    EXPECT_NE(r.body.find(R"("med":)" + tenth + R"(,)"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find(R"("region":null)"), std::string::npos) << r.body;
  }
  // A lone median is one row: the median of every non-NULL price.
  auto lone = aggregate(R"([{"table_name":["med"],"column":[{"name":"price","as":"med","fun":"MEDIAN"}]}])");
  // The six prices in order are 7, 10, 20, 100, 200 and 300, so the median is (20 + 100) / 2 = 60.
  // Checking the server's own answer first shows that the fixed 60 below is right for this data.
  EXPECT_EQ(OracleInt("SELECT DISTINCT CAST(MEDIAN(price) OVER () AS SIGNED) FROM med WHERE price IS NOT NULL"), 60);
  EXPECT_EQ(lone.body, R"({"rows":[{"med":60}]})");
  // FIRST and LAST are not offered: a 400 naming the function, and the list leaves them out.
  for (const std::string fun : {"FIRST", "LAST"}) {
    auto r = aggregate(R"([{"table_name":["med"],"column":[{"name":"price","as":"f","fun":")" + fun + R"("}]}])");
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_NE(r.body.find("aggregate function " + fun + " is not offered by this source"), std::string::npos) << r.body;
  }
  auto funcs = Request(server_->port, "GET", "/api/v1/aggregate-func-implemented");
  EXPECT_EQ(funcs.body.find("FIRST"), std::string::npos) << funcs.body;
  // Integers beyond 2^53 keep every digit, as JSON numbers.
  const std::pair<std::string, std::string> numbers[] = {
      {R"({"name":"u","action":"EQ","value":9007199254740993})", "u = 9007199254740993"},
      {R"({"name":"u","action":"IN","value":[9007199254740993,18446744073709551615]})",
       "u IN (9007199254740993, 18446744073709551615)"},
      {R"({"name":"u","action":"RANGE","value":[9007199254740993,18446744073709551615]})",
       "u BETWEEN 9007199254740993 AND 18446744073709551615"},
      {R"({"name":"u","action":"EQ","value":18446744073709551615})", "u = 18446744073709551615"},
  };
  // Passed through a double, 9007199254740993 would turn into 9007199254740992, which is also in
  // the table. The range would then count three rows instead of two. The equality alone could not
  // show this, since either value matches one row.
  for (const auto& [filter, where] : numbers) {
    SCOPED_TRACE(filter);
    auto r = aggregate(R"([{"table_name":["nums"],"column":[{"name":"u","as":"n","fun":"COUNT"}],"filter":[)" + filter + "]}]");
    EXPECT_EQ(r.body, R"({"rows":[{"n":)" + std::to_string(OracleInt("SELECT COUNT(u) FROM nums WHERE " + where)) + "}]}");
  }
}

// Describing and paging never run more of the caller's text than the statement itself: a
// function with a side effect is not called by get-columns, a text that would close the wrap
// early gets the server's syntax error, a trailing comment is harmless, and a page without an
// order of its own shows the rows the query itself gives at those positions.
TEST_F(MySQL, DescribingAndPagingRunOnlyTheCallersStatement) {
  // f_hit writes a row whenever it is called, so the number of rows in hits shows whether a route
  // ran it. In ordered the prices do not follow the ids, which keeps an order by price apart from
  // the order of the primary key.
  Exec({"DROP TABLE IF EXISTS hits", "DROP TABLE IF EXISTS ordered", "DROP FUNCTION IF EXISTS f_hit",
        "CREATE TABLE hits (v VARCHAR(10))",
        "CREATE FUNCTION f_hit(x VARCHAR(10)) RETURNS INT MODIFIES SQL DATA BEGIN INSERT INTO hits VALUES (x); RETURN 1; END",
        "CREATE TABLE ordered (id INT PRIMARY KEY, price INT)",
        "INSERT INTO ordered VALUES (1,50),(2,10),(3,70),(4,20),(5,90),(6,30),(7,80),(8,99),(9,60)"});
  auto post = [](const std::string& route, const std::string& sql, const std::string& extra = "") {
    return Post(route, R"({"connect_fields":)" + ConnectFields() + R"(,"query_fields":)" + Sql(sql) + extra + "}");
  };
  auto hits = [] { return OracleInt("SELECT COUNT(*) FROM hits"); };

  auto described = post("/api/v1/get-columns", "SELECT f_hit('x') AS x");
  EXPECT_EQ(described.status, 200) << described.body;
  EXPECT_NE(described.body.find(R"("Name":"x")"), std::string::npos) << described.body;
  EXPECT_EQ(hits(), 0);

  // The breakout: nothing sleeps, nothing is written, every route answers the syntax error.
  const std::string breakout = "SELECT 1 AS x) t UNION SELECT SLEEP(2) #";
  // The text closes a parenthesis and an alias that it never opened. Pasted into a derived table
  // unchecked, its first part would complete the wrap, the UNION would run as more of the
  // statement, and the # would hide what follows.
  for (const std::string route : {"/api/v1/get-columns", "/api/v1/get-rows"}) {
    SCOPED_TRACE(route);
    const auto start = std::chrono::steady_clock::now();
    auto r = post(route, breakout, R"(,"limit":5)");
    // The SLEEP(2) would take at least two seconds, so an answer within 1.5 shows that it was not
    // run.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
    // get-columns names the server's syntax error (400); get-rows answers any SQL error with
    // the protocol's 500 fallback (the server's message goes to the log).
    if (route == "/api/v1/get-columns") {
      EXPECT_EQ(r.status, 400) << r.body;
      EXPECT_NE(r.body.find("You have an error in your SQL syntax"), std::string::npos) << r.body;
    } else {
      EXPECT_EQ(r.status, 500) << r.body;
    }
  }
  EXPECT_EQ(hits(), 0);

  // A trailing comment in every route that takes a query.
  const std::string commented = "SELECT id FROM ordered -- ids only";
  // The comment runs to the end of its line. Whatever a route puts behind the caller's text must
  // therefore start on a new line, or the closing parenthesis would become part of the comment.
  EXPECT_EQ(post("/api/v1/get-columns", commented).status, 200);
  EXPECT_EQ(post("/api/v1/load-data", commented, R"(,"limit":100)").status, 200);
  auto rows = post("/api/v1/get-rows", commented, R"(,"limit":2)");
  EXPECT_EQ(rows.status, 200) << rows.body;
  // A total of 9 shows that the count query copes with the comment as well, not just the page.
  EXPECT_NE(rows.body.find(R"("total":9)"), std::string::npos) << rows.body;

  // The query's own order across two pages, against the server's answer for the same text.
  const std::string by_price = "SELECT id, price FROM ordered ORDER BY price DESC";
  // By falling price the ids are 8, 5, 7, 3, 9, 1, 6, 4, 2, so the pages of three must start with
  // 8 and 3. The prices are all different, which leaves the server one possible order.
  const int64_t first = OracleInt("SELECT id FROM ordered ORDER BY price DESC LIMIT 1");
  const int64_t fourth = OracleInt("SELECT id FROM ordered ORDER BY price DESC LIMIT 1 OFFSET 3");
  auto page1 = post("/api/v1/get-rows", by_price, R"(,"limit":3,"offset":0)");
  auto page2 = post("/api/v1/get-rows", by_price, R"(,"limit":3,"offset":3)");
  EXPECT_EQ(page1.body.rfind(R"({"rows":[{"id":)" + std::to_string(first) + ",", 0), 0u) << page1.body;
  EXPECT_EQ(page2.body.rfind(R"({"rows":[{"id":)" + std::to_string(fourth) + ",", 0), 0u) << page2.body;
  // A text with a LIMIT of its own keeps its order too; an order given by the request wins.
  auto limited = post("/api/v1/get-rows", by_price + " LIMIT 5", R"(,"limit":1,"offset":1)");
  EXPECT_NE(limited.body.find(R"("price":90)"), std::string::npos) << limited.body;
  EXPECT_NE(limited.body.find(R"("total":5)"), std::string::npos) << limited.body;
  // Sorting by the request replaces the query's falling order with a rising one, so the lowest
  // price, 10, comes first.
  auto reordered = post("/api/v1/get-rows", by_price, R"(,"limit":1,"order_by":"price","sort_order":1)");
  EXPECT_NE(reordered.body.find(R"("price":10)"), std::string::npos) << reordered.body;
  EXPECT_EQ(hits(), 0);
}

// A load-data with limit 0 writes its one line as the rows arrive, byte for byte the line a
// limit beyond the row count gives.
TEST_F(MySQL, LoadDataWithLimitZeroStreamsTheSameLine) {
  // The quotes and the ü make the service escape some characters and pass others through as
  // several bytes, so the two ways of writing the line are compared on more than plain text.
  Exec({"DROP TABLE IF EXISTS many", "CREATE TABLE many (id INT, t VARCHAR(40))",
        "INSERT INTO many SELECT seq, CONCAT('row ', seq, ' \"q\" ü') FROM seq_1_to_20000"});
  auto load = [](int limit) {
    return Post("/api/v1/load-data", R"({"connect_fields":)" + ConnectFields() + R"(,"query_fields":)" +
                                         Sql("SELECT id, t FROM many ORDER BY id") + R"(,"limit":)" +
                                         std::to_string(limit) + "}");
  };
  auto whole = load(0);
  EXPECT_EQ(whole.status, 200);
  // A row takes at least 30 bytes with its comma: 28 fixed ones and the id twice. For 20000 rows
  // that is 600000, so the check fails if rows are lost.
  EXPECT_GT(whole.body.size(), 600000u);
  // A million is more than the 20000 rows, so this call too puts them into one line with complete
  // true, and the bodies can be compared as they are.
  EXPECT_EQ(whole.body, load(1000000).body);
  EXPECT_EQ(std::count(whole.body.begin(), whole.body.end(), '\n'), 1);
  // The chunked encoding shows the pieces: more than one chunk for the one line.
  EXPECT_GT(whole.raw.size(), whole.body.size() + 60);
}

TEST_F(MySQL, BuilderStatementsGiveTheRightRows) {
  // Eleven sales in four regions. North has the prices 10, 20, 30 and NULL, south 5, 7, 100 and
  // 200, east 1 and NULL, west just a NULL. The medians are 20, (7 + 100) / 2 = 53.5, 1 and NULL.
  // The notes add a quote, a newline and two spellings of urgent for the filters further down.
  Exec({"DROP TABLE IF EXISTS sales", "DROP TABLE IF EXISTS regions",
        "CREATE TABLE regions (id INT, name VARCHAR(10))",
        "INSERT INTO regions VALUES (1,'north'),(2,'south'),(3,'east'),(4,'west')",
        "CREATE TABLE sales (region_id INT, region VARCHAR(10), price DECIMAL(10,2), note VARCHAR(20), sold DATE)",
        "INSERT INTO sales VALUES (1,'north',10,'Urgent x','2024-03-01'),(1,'north',20,'fine','2024-03-02'),"
        "(1,'north',30,NULL,'2024-03-03'),(1,'north',NULL,'urgent','2024-03-01'),"
        "(2,'south',5,'O''Brien',NULL),(2,'south',7,'a\\nb',NULL),(2,'south',100,NULL,NULL),(2,'south',200,NULL,NULL),"
        "(3,'east',NULL,NULL,NULL),(3,'east',1,NULL,NULL),(4,'west',NULL,NULL,NULL)"});
  auto aggregate = [](const std::string& rules) {
    return Post("/api/v1/aggregate", R"({"connect_fields":)" + ConnectFields() + R"(,"rule_group":)" + rules + "}").body;
  };
  // Sums, counts and medians per group, NULLs left out of the median.
  EXPECT_EQ(
      aggregate(R"([{"table_name":["sales"],"column":[{"name":"region"},{"name":"price","as":"med","fun":"MEDIAN"},)"
                R"({"name":"price","as":"total","fun":"SUM"},{"name":"price","as":"n","fun":"COUNT"}],"group":["region"],)"
                R"("sort":[{"name":"region","direction":1}]}])"),
      R"({"rows":[{"med":1,"n":1,"region":"east","total":1},{"med":20,"n":3,"region":"north","total":60},)"
      R"({"med":53.5,"n":4,"region":"south","total":312},{"med":null,"n":0,"region":"west","total":null}]})");
  // The median of a group is taken over exactly the rows the rule's filters and joins select
  // for it; an aggregated column beside it changes nothing. (Hand-counted from the fixture:
  // filtered north holds 10 and NULL; by region name the prices are east 1, north 10 20 30,
  // south 5 7 100 200, west none.)
  EXPECT_EQ(aggregate(R"([{"table_name":["sales"],"column":[{"name":"region"},{"name":"price","as":"med","fun":"MEDIAN"}],)"
                      R"("group":["region"],"filter":[{"name":"note","action":"LIKE_I","value":"urgent"}]}])"),
            R"({"rows":[{"med":10,"region":"north"}]})");
  // n counts the notes that are not NULL: three in north, two in south, none elsewhere. Had the
  // note column restricted the rows of the median, east would lose its 1 and south its 53.5.
  EXPECT_EQ(aggregate(R"([{"table_name":["sales"],"column":[{"name":"region"},{"name":"price","as":"med","fun":"MEDIAN"},)"
                      R"({"name":"note","as":"n","fun":"COUNT"}],"group":["region"],"sort":[{"name":"region","direction":1}]}])"),
            R"({"rows":[{"med":1,"n":0,"region":"east"},{"med":20,"n":3,"region":"north"},)"
            R"({"med":53.5,"n":2,"region":"south"},{"med":null,"n":0,"region":"west"}]})");
  // The second rule joins regions.id to sales.region_id and brings the group and the sort for the
  // whole statement, while the median comes from the first. The medians must match those grouped
  // by sales.region, since each sale has one region.
  EXPECT_EQ(aggregate(R"([{"table_name":["sales"],"column":[{"name":"price","as":"med","fun":"MEDIAN"}]},)"
                      R"({"table_name":["regions"],"foreign_key":"id","join_table":["sales"],"join_column":"region_id",)"
                      R"("join_type":"INNER","column":[{"name":"name"}],"group":["name"],"sort":[{"name":"name","direction":1}]}])"),
            R"({"rows":[{"med":1,"name":"east"},{"med":20,"name":"north"},{"med":53.5,"name":"south"},)"
            R"({"med":null,"name":"west"}]})");
  // Filters of every family and a join.
  struct Case {
    std::string filter, rows;
  };
  // The region is set in all eleven rows, so n is the number of rows the filter keeps. NULL prices
  // decide several cases: IN with a null finds 5, 7 and the three NULLs, which makes 5. NIN and
  // NEQ keep the NULLs, unlike plain SQL, and give 11 - 2 = 9 and 11 - 1 = 10. RANGE includes both
  // ends, so 10, 20 and 30 match. The last value holds a quote and a comment sign and must be
  // compared as mere text.
  const Case cases[] = {
      {R"({"name":"note","action":"LIKE_I","value":"urgent"})", R"([{"n":2}])"},
      {R"({"name":"note","action":"LIKE","value":"urgent"})", R"([{"n":1}])"},
      {R"({"name":"note","action":"EQ","value":"O'Brien"})", R"([{"n":1}])"},
      {R"({"name":"note","action":"EQ","value":"a\nb"})", R"([{"n":1}])"},
      {R"({"name":"sold","action":"EQ","value":"2024-03-01"})", R"([{"n":2}])"},
      {R"({"name":"price","action":"IN","value":[5,null,7]})", R"([{"n":5}])"},
      {R"({"name":"price","action":"NIN","value":[5,7]})", R"([{"n":9}])"},
      {R"({"name":"price","action":"RANGE","value":[10,30]})", R"([{"n":3}])"},
      {R"({"name":"price","action":"NEQ","value":10})", R"([{"n":10}])"},
      {R"({"name":"region","action":"EQ","value":"x' OR 1=1 -- "})", R"([{"n":0}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    EXPECT_EQ(aggregate(R"([{"table_name":["sales"],"column":[{"name":"region","as":"n","fun":"COUNT"}],"filter":[)" +
                        c.filter + "]}]"),
              R"({"rows":)" + c.rows + "}");
  }
  // The limit applies to the groups after sorting: falling by name, west and south come first.
  // West has no price other than NULL, so its sum is null and not 0, and south gives 5 + 7 + 100 +
  // 200 = 312.
  EXPECT_EQ(aggregate(R"([{"table_name":["sales"],"column":[{"name":"price","as":"total","fun":"SUM"}]},)"
                      R"({"table_name":["regions"],"foreign_key":"id","join_table":["sales"],"join_column":"region_id",)"
                      R"("join_type":"INNER","column":[{"name":"name"}],"group":["name"],"sort":[{"name":"name","direction":2}],"limit":2}])"),
            R"({"rows":[{"name":"west","total":null},{"name":"south","total":312}]})");
  // Counts the rows the aggregate would return, here the four region groups, and not the eleven
  // sales.
  auto count = Post("/api/v1/count-aggregate", R"({"connect_fields":)" + ConnectFields() +
                                                   R"(,"rule_group":[{"table_name":["sales"],"column":[{"name":"region"}],"group":["region"]}]})");
  EXPECT_EQ(count.body, R"({"total":4})");
  // The MySQL form of the median, NULLs excluded: a MySQL server gives the same answers;
  // MariaDB rejects outer references in derived tables (which is why the service uses the
  // "mariadb" form there), and the test says which of the two it saw.
  auto rules = query_builder::common::ReqRuleGroupToRuleGroup({});
  // The rule is built by hand and given straight to the builder with the "mysql" form, since the
  // service itself would take the other form on this server.
  query_builder::common::Rule r;
  r.TableName = {"sales"};
  r.Column = {{"region", "", ""}, {"price", "med", "MEDIAN"}};
  r.Group = {"region"};
  r.Sort = {{"region", "", 1}};
  auto sql = query_builder::builder::BuildAggregate("mysql", {r}).ToSql();
  ASSERT_TRUE(sql.ok());
  auto handle = plugin_service::Handle::Open(Params());
  auto conn = (*handle)->Acquire();
  auto got = plugin_use_case_mysql::scanRows(platform::Context::Background(), **conn, *sql);
  if ((*conn)->ServerVersion().find("MariaDB") == std::string::npos) {
    ASSERT_TRUE(got.ok()) << got.error().Text();
    ASSERT_TRUE(got->has_value());
    // The rows are sorted by region, so index 1 is north, after east, and its median over 10, 20
    // and 30 is 20.
    EXPECT_EQ((**got)[1].at("med"), tools::plugin_client::RowValue(20.0));
  } else {
    ASSERT_FALSE(got.ok());
    EXPECT_NE(got.error().Text().find("Error 1054 (42S22): Unknown column 'sales.region'"), std::string::npos) << got.error().Text();
  }
}

TEST_F(MySQL, NoBackslashEscapesModeCannotTurnLiteralsIntoCode) {
  Exec({"DROP TABLE IF EXISTS escapes", "CREATE TABLE escapes (region VARCHAR(10))",
        "INSERT INTO escapes VALUES ('north'), ('south')"});
  // A global mode is what sessions opened from now on start with; sessions that are already open
  // keep their own. It also outlives this test, which is why it has to be taken back below.
  Exec({"SET GLOBAL sql_mode = CONCAT(@@GLOBAL.sql_mode, ',NO_BACKSLASH_ESCAPES')"});
  // The destructor runs on every way out of the test, a failed assertion included, so later tests
  // do not inherit the mode.
  struct Restore {
    ~Restore() { Exec({"SET GLOBAL sql_mode = REPLACE(@@GLOBAL.sql_mode, 'NO_BACKSLASH_ESCAPES', '')"}); }
  } restore;
  // The value is x\' OR 1=1 -- with one backslash after JSON decoding. In this mode a backslash is
  // an ordinary character, so a quote escaped as \' would end the literal, and the OR would then
  // count both rows. The 0 shows that the text stayed a literal.
  auto body = Post("/api/v1/aggregate",
                   R"({"connect_fields":)" + ConnectFields() +
                       R"(,"rule_group":[{"table_name":["escapes"],"column":[{"name":"region","as":"n","fun":"COUNT"}],"filter":[{"name":"region","action":"EQ","value":"x\\' OR 1=1 -- "}]}]})")
                  .body;
  EXPECT_EQ(body, R"({"rows":[{"n":0}]})");
}

TEST_F(MySQL, ConnectBoundAgainstASilentServer) {
  // A listener that accepts and never speaks.
  uint16_t port = 0;
  const int fd = testing_support::ListenOnLoopback(port, 4);
  // In the MySQL protocol the server speaks first, so a client that connects here waits for a
  // greeting until its own bound of 300 ms ends the attempt.
  plugin_service::Service service;
  service.SetConnectBound(300ms);
  std::vector<tools::types::FieldValue> fields = {{"host", "127.0.0.1", {}},
                                                  {"port", std::to_string(port), {}}};
  auto t0 = std::chrono::steady_clock::now();
  auto handle = service.Connect(platform::Context::Background(), fields);
  ASSERT_FALSE(handle.ok());
  EXPECT_EQ(handle.error().Text(), "bad credentials or connect timeout");
  // The ceiling is far above the 300 ms bound, to allow for a slow machine, yet low enough to
  // notice a connect that ignores the bound.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  cancel();
  // With a context cancelled beforehand, the caller gets the cancellation itself and not the text
  // for a timeout, so the two can be told apart.
  auto cancelled = service.Connect(ctx, fields);
  EXPECT_EQ(cancelled.error(), platform::kCanceled);
  // The listener has to stay open until both attempts are over, or they would meet a refused
  // connection in place of a silent server.
  close(fd);
}

// The caller goes away; the server must stop working for it within a second.
TEST_F(MySQL, ClientGoneStopsTheStatementOnTheServer) {
  // A row carries 180 characters besides its id, so the table is about 36 MB. That is more than
  // socket buffers usually take, and a statement that streams it to a client that has stopped
  // reading is still running when the client leaves.
  Exec({"DROP TABLE IF EXISTS big",
        "CREATE TABLE big (id INT PRIMARY KEY, c CHAR(120), pad CHAR(60))",
        "INSERT INTO big SELECT seq, REPEAT('c', 120), REPEAT('p', 60) FROM seq_1_to_200000"});
  struct Case {
    std::string name, sql, marker;
    int limit;
  };
  // The cases catch the statement in three states: waiting in a sleep, busy with a join that sends
  // no rows for a long time, and sending rows. In the first two the client's leaving cannot be
  // noticed by a failed write of data, as there is none to write yet.
  const Case cases[] = {
      {"sleep", "SELECT SLEEP(30) AS s /*gone-sleep*/", "gone-sleep", 1},
      {"cpu", "SELECT COUNT(*) AS n FROM big a JOIN big b ON a.c < b.c /*gone-cpu*/", "gone-cpu", 1},
      {"stream", "SELECT * FROM big /*gone-stream*/", "gone-stream", 10},
  };
  // DBM_CANCEL_TRIES sets how often each case is repeated, 3 by default. Text that is not a number
  // reads as 0 and runs no tries.
  const int tries = std::getenv("DBM_CANCEL_TRIES") ? std::atoi(std::getenv("DBM_CANCEL_TRIES")) : 3;
  for (const auto& c : cases) {
    for (int i = 0; i < tries; ++i) {
      SCOPED_TRACE(c.name + " try " + std::to_string(i));
      {
        HttpConnection conn(server_->port);
        std::string body = R"({"connect_fields":)" + ConnectFields() + R"(,"query_fields":)" + Sql(c.sql) +
                           R"(,"limit":)" + std::to_string(c.limit) + "}";
        conn.Send("POST /api/v1/load-data HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\n\r\n" + body);
        // Waits for the content type, so the response has begun before the client leaves. The loop
        // after it then waits until the statement shows up on the server.
        conn.ReadUntil("application/x-ndjson", 5s);
        auto deadline = std::chrono::steady_clock::now() + 5s;
        while (RunningStatements(c.marker) == 0 && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(10ms);
        }
      }  // the client goes away
      // The clock starts once the block has closed the connection.
      auto gone = std::chrono::steady_clock::now();
      // Polls for up to 3 s although the limit checked below is 1 s. A statement that stops late
      // then fails only the time check, while one that does not stop fails the count too.
      while (RunningStatements(c.marker) > 0 && std::chrono::steady_clock::now() - gone < 3s) {
        std::this_thread::sleep_for(10ms);
      }
      EXPECT_EQ(RunningStatements(c.marker), 0);
      EXPECT_LT(std::chrono::steady_clock::now() - gone, 1s);
    }
  }
}

}  // namespace
