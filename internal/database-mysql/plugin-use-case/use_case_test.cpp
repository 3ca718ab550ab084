// Row reading and encoding without a server: a table of columns and raw text values stands in
// for a result, through the same row-source seam a result set implements.
#include <gtest/gtest.h>

#include <optional>

#include "internal/database-mysql/plugin-use-case/use_case.h"
#include "internal/database-mysql/plugin-use-case/values.h"
#include "platform/json/writer.h"

namespace {

using plugin_service::ColumnDesc;
using plugin_service::RawRow;
namespace pc = tools::plugin_client;

// Protocol type codes, flags and character sets as the server reports them.
constexpr unsigned kTiny = 1, kLong = 3, kDouble = 5, kNullType = 6, kTimestamp = 7, kLongLong = 8, kDate = 10,
                   kDatetime = 12, kBit = 16, kJson = 245, kNewDecimal = 246, kVarString = 253;
// KindOf turns an UNSIGNED column into text through its type name, so kUnsigned changes the
// expected JSON. kBinaryFlag must change nothing: the JSON case sets it to show that only the
// character set makes a column binary.
constexpr unsigned kUnsigned = 32, kBinaryFlag = 128;
constexpr unsigned kUtf8mb4 = 45, kBinary = 63;

using Cell = std::optional<std::string>;

// A result held in memory; `fail_after` makes Next fail (as a lost connection does) after that
// many rows.
class TableRows : public plugin_service::RowSource {
 public:
  // With the default SIZE_MAX the failure never comes, because next_ stops at the row count. The
  // cells are moved in, so this object owns all the text that the returned rows point to.
  TableRows(std::vector<ColumnDesc> columns, std::vector<std::vector<Cell>> rows, size_t fail_after = SIZE_MAX)
      : columns_(std::move(columns)), rows_(std::move(rows)), fail_after_(fail_after) {}
  const std::vector<ColumnDesc>& Columns() const override { return columns_; }
  // The returned RawRow only borrows values_ and lengths_, which the next call clears and refills.
  // A reader must finish with one row before it asks for another, just as with a real result
  // buffer.
  platform::Result<std::optional<RawRow>> Next() override {
    // Checked before the end of the rows, so a fail_after equal to the row count still fails
    // instead of ending normally. next_ is not advanced here, and a repeated call fails again.
    if (next_ == fail_after_) return platform::Error::New("Error 2013 (HY000): Lost connection to server during query");
    if (next_ == rows_.size()) return std::optional<RawRow>();
    // Must stay a reference: a copied row would die on return and leave the stored data() pointers
    // dangling.
    const auto& row = rows_[next_++];
    values_.clear();
    lengths_.clear();
    for (const auto& c : row) {
      // A null pointer stands for SQL NULL. An empty string still has a non-null data(), so "" and
      // NULL stay different although both have length 0.
      values_.push_back(c ? c->data() : nullptr);
      lengths_.push_back(c ? c->size() : 0);
    }
    return std::optional<RawRow>(RawRow{values_.data(), lengths_.data(), row.size()});
  }

 private:
  std::vector<ColumnDesc> columns_;
  std::vector<std::vector<Cell>> rows_;
  size_t fail_after_;
  size_t next_ = 0;
  std::vector<const char*> values_;
  std::vector<unsigned long> lengths_;
};

std::string Encoded(const std::vector<pc::Row>& rows) {
  std::string out;
  platform::json::Writer w(out);
  pc::EncodeJson(w, pc::DataType(rows));
  return out;
}

// One column, one value, as both row paths write it: load-data's encoder and the row objects
// of get-rows and aggregate must give the same bytes.
TEST(RowValues, BothEncodersWriteTheSameBytes) {
  // A raw of nullopt is SQL NULL. json holds just the bare value; the loop below adds the array
  // and object around it.
  struct Case {
    const char* name;
    unsigned type, flags, charset;
    Cell raw;
    const char* json;
  };
  // The integer rows cover both branches of the encoder. "-42" and the 18-digit value are copied
  // as they are, while "-0", "0000042", "+7", "12a" and the 19-digit values go through
  // ParseInteger. 9007199254740993 is 2^53 + 1, which a detour through double would round to
  // 9007199254740992.
  const std::vector<Case> cases = {
      {"int", kLong, 0, kBinary, "-42", "-42"},
      {"tinyint", kTiny, 0, kBinary, "127", "127"},
      {"bigint beyond 2^53 stays exact", kLongLong, 0, kBinary, "9007199254740993", "9007199254740993"},
      {"zero", kLong, 0, kBinary, "0", "0"},
      {"negative zero", kLong, 0, kBinary, "-0", "0"},
      {"leading zeros", kLong, 0, kBinary, "0000042", "42"},
      {"18 digits", kLongLong, 0, kBinary, "-999999999999999999", "-999999999999999999"},
      {"19 digits", kLongLong, 0, kBinary, "9223372036854775807", "9223372036854775807"},
      {"smallest bigint", kLongLong, 0, kBinary, "-9223372036854775808", "-9223372036854775808"},
      {"beyond 64 bits clamps", kLongLong, 0, kBinary, "99999999999999999999", "9223372036854775807"},
      {"plus sign", kLong, 0, kBinary, "+7", "7"},
      {"not a number", kLong, 0, kBinary, "12a", "0"},
      {"unsigned bigint is text", kLongLong, kUnsigned, kBinary, "18446744073709551615",
       R"("18446744073709551615")"},
      {"double", kDouble, 0, kBinary, "0.1", "0.1"},
      {"double exponent", kDouble, 0, kBinary, "1e300", "1e+300"},
      {"decimal keeps its digits", kNewDecimal, 0, kBinary, "12345678901234567890.12",
       "12345678901234567890.12"},
      {"datetime", kDatetime, 0, kBinary, "2024-02-29 13:14:15.5", R"("2024-02-29T13:14:15.5Z")"},
      {"date", kDate, 0, kBinary, "2024-02-29", R"("2024-02-29T00:00:00Z")"},
      {"zero timestamp", kTimestamp, 0, kBinary, "0000-00-00 00:00:00", R"("0001-01-01T00:00:00Z")"},
      {"bit", kBit, kUnsigned, kBinary, std::string("\x05", 1), R"("00000101")"},
      {"text with escapes", kVarString, 0, kUtf8mb4, "a\"b\\c\n\x01й", R"("a\"b\\c\n\u0001й")"},
      {"json column (binary flag, utf8mb4)", kJson, kBinaryFlag, kUtf8mb4, R"({"a":1})", R"("{\"a\":1}")"},
      {"NULL type", kNullType, 0, kBinary, std::nullopt, "null"},
      {"SQL NULL", kLong, 0, kBinary, std::nullopt, "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each value becomes the only key of a one-row array, so "-42" is expected as [{"v":-42}].
    const std::string want = R"([{"v":)" + std::string(c.json) + "}]";
    const ColumnDesc column{"v", c.type, c.flags, c.charset};

    // Reading uses a TableRows up, so each path gets a fresh source built from the same cell.
    TableRows for_objects({column}, {{c.raw}});
    auto rows = plugin_use_case_mysql::readRows(platform::Context::Background(), for_objects);
    ASSERT_TRUE(rows.ok()) << rows.error().Text();
    // readRows gives an absent value for a result without rows, so this must hold before the
    // double dereference below.
    ASSERT_TRUE(rows->has_value());
    EXPECT_EQ(Encoded(**rows), want);

    TableRows for_stream({column}, {{c.raw}});
    std::vector<std::string> emitted;
    // With n = 0 no chunk fills up, so the whole result arrives in the returned chunk and the
    // callback has nothing to do.
    auto last = plugin_use_case_mysql::streamChunks(platform::Context::Background(), for_stream, 0,
                                                    [&](pc::DataChunk) { return platform::OkStatus(); });
    ASSERT_TRUE(last.ok()) << last.error().Text();
    ASSERT_TRUE(last->has_value());
    // The stream path carries finished JSON text in `encoded` rather than row objects, so it is
    // compared directly, without Encoded().
    EXPECT_EQ(*(*last)->data.encoded, want);
  }
}

// Keys in name order, a later column of the same name wins, on both paths.
TEST(RowValues, KeysSortedAndLaterDuplicateWins) {
  // The columns arrive as b, a, b with the values 1, x, 2. The output must put a first and keep b
  // = 2, the value of the third column.
  std::vector<ColumnDesc> cols = {{"b", kLong, 0, kBinary}, {"a", kVarString, 0, kUtf8mb4}, {"b", kLong, 0, kBinary}};
  std::vector<std::vector<Cell>> data = {{"1", "x", "2"}};
  TableRows objects(cols, data);
  auto rows = plugin_use_case_mysql::readRows(platform::Context::Background(), objects);
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(Encoded(**rows), R"([{"a":"x","b":2}])");
  TableRows stream(cols, data);
  auto last = plugin_use_case_mysql::streamChunks(platform::Context::Background(), stream, 0,
                                                  [](pc::DataChunk) { return platform::OkStatus(); });
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(*(*last)->data.encoded, R"([{"a":"x","b":2}])");
}

// Chunks of n rows; the last one (possibly empty) comes back marked complete for the caller.
TEST(StreamChunks, ChunkingEndAndFailures) {
  std::vector<ColumnDesc> cols = {{"n", kLong, 0, kBinary}};
  // Five rows leave a remainder for chunks of two and divide evenly into a chunk of five, which
  // covers both ways a stream can end.
  std::vector<std::vector<Cell>> five = {{"1"}, {"2"}, {"3"}, {"4"}, {"5"}};
  struct Case {
    const char* name;
    size_t n;
    size_t fail_after;
    std::vector<std::string> emitted;
    std::optional<std::string> last;  // nullopt: an error
  };
  // With n = 2, rows 1-2 and 3-4 are emitted and row 5 is returned. With n = 5, the only chunk is
  // emitted when full and the end shows up one read later, hence "[]". With a failure after three
  // rows, row 3 has been read but is neither emitted nor returned: the error takes its place.
  const Case cases[] = {
      {"two per chunk", 2, SIZE_MAX, {R"([{"n":1},{"n":2}])", R"([{"n":3},{"n":4}])"}, R"([{"n":5}])"},
      {"exact multiple ends with an empty chunk", 5, SIZE_MAX, {R"([{"n":1},{"n":2},{"n":3},{"n":4},{"n":5}])"}, "[]"},
      {"no limit: one chunk", 0, SIZE_MAX, {}, R"([{"n":1},{"n":2},{"n":3},{"n":4},{"n":5}])"},
      {"a failed read is an error, never an end", 2, 3, {R"([{"n":1},{"n":2}])"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TableRows source(cols, five, c.fail_after);
    std::vector<std::string> emitted;
    auto last = plugin_use_case_mysql::streamChunks(platform::Context::Background(), source, c.n, [&](pc::DataChunk d) {
      // Only the returned chunk may carry the complete mark; an emitted one with it would tell the
      // receiver to stop too early.
      EXPECT_FALSE(d.complete);
      emitted.push_back(*d.data.encoded);
      return platform::OkStatus();
    });
    // Compared before the error branch, so the chunks sent ahead of a failure are checked as well.
    EXPECT_EQ(emitted, c.emitted);
    if (!c.last) {
      ASSERT_FALSE(last.ok());
      // The source's own message must survive whatever context is added on the way up.
      EXPECT_NE(last.error().Text().find("Lost connection"), std::string::npos) << last.error().Text();
      continue;
    }
    ASSERT_TRUE(last.ok()) << last.error().Text();
    ASSERT_TRUE(last->has_value());
    EXPECT_TRUE((*last)->complete);
    EXPECT_EQ(*(*last)->data.encoded, *c.last);
  }

  // The request ended: the stream stops quietly, with nothing left to send.
  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  // Cancelled before the first read, so nothing may be emitted although five rows are waiting.
  cancel();
  TableRows source(cols, five);
  auto stopped = plugin_use_case_mysql::streamChunks(ctx, source, 2, [](pc::DataChunk) {
    ADD_FAILURE() << "emitted after the end";
    return platform::OkStatus();
  });
  // A quiet stop is a successful result holding nothing. That keeps it apart from a failed read,
  // which is an error, and from an empty last chunk, which has a value.
  ASSERT_TRUE(stopped.ok());
  EXPECT_FALSE(stopped->has_value());
}

}  // namespace
