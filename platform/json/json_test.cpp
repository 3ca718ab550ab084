#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/json/record_read.h"
#include "platform/json/stream_reader.h"

namespace platform::json {
namespace {

std::string D(double v) {
  std::string out;
  Writer w(out);
  w.Double(v);
  return out;
}

std::string S(std::string_view s) {
  std::string out;
  AppendString(out, s);
  return out;
}

TEST(Writer, Doubles) {
  struct Case {
    double v;
    std::string text;
  };
  const Case cases[] = {
      {0, "0"},           {-0.0, "-0"},         {5, "5"},
      {2.5, "2.5"},       {1e21, "1e+21"},      {1e20, "100000000000000000000"},
      {1e-6, "0.000001"}, {1e-7, "1e-7"},       {123456789.125, "123456789.125"},
      {0.1, "0.1"},       {-1.5e-10, "-1.5e-10"}, {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"}, {100, "100"},         {0.30000000000000004, "0.30000000000000004"},
      // From 2^53 up: the shortest digits, padded with zeros (not the exact binary value).
      {9007199254740992.0, "9007199254740992"},   {12345678901234567890.0, "12345678901234567000"},
      {-9.999999999999999e20, "-999999999999999900000"}, {9007199254740991.0, "9007199254740991"},
  };
  for (const auto& c : cases) EXPECT_EQ(D(c.v), c.text) << c.text;
  EXPECT_EQ(D(std::nan("")), "null");
}

TEST(Writer, Decimals) {
  struct Case {
    std::string text, json;
  };
  const Case cases[] = {
      {"5.00", "5"},
      {"0.1", "0.1"},
      {"-12.340", "-12.34"},
      {"-0.00", "-0"},
      {"0.000001000", "0.000001"},
      {"100", "100"},
      // Values a double cannot carry keep the server's digits.
      {"9007199254740993", "9007199254740993"},
      {"12345678901234567890.123456789000000000000000000000", "12345678901234567890.123456789"},
      {"-99999999999999999999999999999999999.999999999999999999999999999999",
       "-99999999999999999999999999999999999.999999999999999999999999999999"},
      {"0.000000000000000000000000000001", "1e-30"},
      {"0.100000000000000000000000000001", "0.100000000000000000000000000001"},
      {"9007199254740992", "9007199254740992"},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_TRUE(AppendDecimal(out, c.text)) << c.text;
    EXPECT_EQ(out, c.json) << c.text;
  }
  std::string out;
  EXPECT_FALSE(AppendDecimal(out, "abc"));
  EXPECT_FALSE(AppendDecimal(out, "1.2.3"));
  EXPECT_EQ(out, "");
}

TEST(Writer, Strings) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"bad\xff\xfe!", "\"bad\xEF\xBF\xBD\xEF\xBF\xBD!\""},
      {"trunc\xe2\x82", "\"trunc\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"ls\xe2\x80\xa8ps\xe2\x80\xa9", R"("ls\u2028ps\u2029")"},
      {"emoji \xF0\x9F\x98\x80", "\"emoji \xF0\x9F\x98\x80\""},
      {"ctl\x01\x1f\x7f", "\"ctl\\u0001\\u001f\x7f\""},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"q\"b\\n\n\r\t\b\f", R"("q\"b\\n\n\r\t\b\f")"},
      {"surrogate \xed\xa0\x80", "\"surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"overlong \xc0\xaf", "\"overlong \xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
  };
  for (const auto& c : cases) EXPECT_EQ(S(c.in), c.out) << c.out;
  // The same escapes wherever they fall against the 16-byte blocks the scan reads at once.
  for (const auto& c : cases) {
    const std::string inner = c.out.substr(1, c.out.size() - 2);
    for (size_t before = 0; before <= 33; ++before) {
      for (size_t after : {0, 1, 15, 16, 17}) {
        std::string pre(before, 'a'), post(after, 'z');
        ASSERT_EQ(S(pre + c.in + post), "\"" + pre + inner + post + "\"") << before << "+" << c.out << "+" << after;
      }
    }
  }
}

TEST(Writer, Times) {
  using namespace std::chrono;
  auto base = sys_days{year{2024} / 3 / 5} + 10h + 20min + 30s;
  std::string out;
  AppendTime(out, base + 500ms);
  AppendTime(out, base);
  AppendTime(out, base + 123456us);
  AppendTime(out, sys_days{year{1} / 1 / 1});
  AppendTime(out, sys_days{year{9999} / 12 / 31} + 23h + 59min + 59s + 999999us);
  EXPECT_EQ(out, R"("2024-03-05T10:20:30.5Z""2024-03-05T10:20:30Z""2024-03-05T10:20:30.123456Z")"
                 R"("0001-01-01T00:00:00Z""9999-12-31T23:59:59.999999Z")");
}

struct Inner {
  static constexpr std::string_view kName = "Inner";
  std::string name;
  int64_t n = 0;
  static constexpr auto Fields() { return std::tuple{Field("name", &Inner::name), Field("n", &Inner::n)}; }
};

enum class Small : uint8_t {};

struct Outer {
  static constexpr std::string_view kName = "Outer";
  std::string Title;
  std::optional<std::vector<Inner>> items;
  std::optional<int64_t> limit;
  Small order{};
  Value any;
  bool flag = false;
  double ratio = 0;
  static constexpr auto Fields() {
    return std::tuple{Field("Title", &Outer::Title), Field("items", &Outer::items),
                      Field("limit", &Outer::limit), Field("order", &Outer::order),
                      Field("any", &Outer::any),     Field("flag", &Outer::flag),
                      Field("ratio", &Outer::ratio)};
  }
};

TEST(Record, WritesEveryFieldInOrder) {
  EXPECT_EQ(*Encode(Outer{}),
            R"({"Title":"","items":null,"limit":null,"order":0,"any":null,"flag":false,"ratio":0})");
  Outer o;
  o.Title = "t";
  o.items.emplace();
  o.limit = -3;
  o.order = Small{2};
  o.any = Value(Value::Object{{"b", Value(1)}, {"a", Value(Value::Array{Value("x"), Value()})}});
  o.flag = true;
  o.ratio = 0.5;
  EXPECT_EQ(*Encode(o),
            R"({"Title":"t","items":[],"limit":-3,"order":2,"any":{"a":["x",null],"b":1},"flag":true,"ratio":0.5})");
  o.ratio = std::numeric_limits<double>::infinity();
  EXPECT_EQ(Encode(o).error().Text(), "json: unsupported value: +Inf");
}

TEST(Record, ReadsExactThenCaseBlindKeysAndIgnoresUnknown) {
  Outer o;
  ASSERT_TRUE(Decode(R"({"title":"x","ITEMS":[{"NAME":"a","n":2}],"unknown":{"deep":[1]},
                          "any":7,"limit":null,"order":255,"ratio":3})", o).ok());
  EXPECT_EQ(o.Title, "x");
  ASSERT_TRUE(o.items.has_value());
  EXPECT_EQ(o.items->at(0).name, "a");
  EXPECT_EQ(o.items->at(0).n, 2);
  EXPECT_TRUE(o.any.is_number());
  EXPECT_EQ(o.any.as_number(), 7.0);
  EXPECT_FALSE(o.limit.has_value());
  EXPECT_EQ(static_cast<int>(o.order), 255);
  EXPECT_EQ(o.ratio, 3.0);
  // The exact key wins over a case-blind one, wherever it stands.
  Outer p;
  ASSERT_TRUE(Decode(R"({"TITLE":"fold","Title":"exact"})", p).ok());
  EXPECT_EQ(p.Title, "exact");
}

TEST(Record, RejectsWrongTypesWithTheFieldName) {
  struct Case {
    std::string body, error;
  };
  const Case cases[] = {
      {R"({"limit":"5"})", "json: cannot unmarshal string into field Outer.limit of type int64"},
      {R"({"limit":1.5})", "json: cannot unmarshal number 1.5 into field Outer.limit of type int64"},
      {R"({"limit":1e2})", "json: cannot unmarshal number 100.0 into field Outer.limit of type int64"},
      {R"({"limit":18446744073709551616})",
       "json: cannot unmarshal number 1.8446744073709552e+19 into field Outer.limit of type int64"},
      {R"({"limit":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field Outer.limit of type int64"},
      {R"({"order":256})", "json: cannot unmarshal number 256 into field Outer.order of type uint8"},
      {R"({"order":-1})", "json: cannot unmarshal number -1 into field Outer.order of type uint8"},
      {R"({"items":[{"n":"x"}]})", "json: cannot unmarshal string into field Outer.items[0].n of type int64"},
      {R"({"items":{}})", "json: cannot unmarshal object into field Outer.items of type array"},
      {R"({"Title":5})", "json: cannot unmarshal number 5 into field Outer.Title of type string"},
      {R"([1])", "json: cannot unmarshal array into field Outer of type Outer"},
      {"", "EOF"},
      {"  \n", "EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Outer o;
    Status st = Decode(c.body, o);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), c.error);
  }
}

// Bad JSON fails with the parser's own message less the text it last read (a body cut short
// ends in whatever it held, often a secret, and the message is logged); a key given twice
// keeps its last value (an earlier value of the wrong type does not matter).
TEST(Record, BadJsonAndRepeatedKeys) {
  const std::string bad[] = {R"({"a":})", R"({"a":1,})", "[1 2]", "{\"Title\":\"\xff\"}", R"("abc)",
                             R"({"a":1} x)", "1e400", R"({"Title":tru})", R"({"a" 1})"};
  for (const auto& body : bad) {
    SCOPED_TRACE(body);
    std::string want;
    try {
      auto parsed = nlohmann::ordered_json::parse(body);
      ADD_FAILURE() << "parsed: " << parsed.dump();
    } catch (const nlohmann::ordered_json::exception& e) {
      std::string what = e.what();
      want = "invalid JSON: " + what.substr(what.find("] ") + 2);
      const auto last_read = want.find("; last read: '");
      const auto expected = want.rfind("'; expected ");
      if (last_read != std::string::npos) {
        want = want.substr(0, last_read) + (expected != std::string::npos ? want.substr(expected + 1) : "");
      }
    }
    EXPECT_EQ(want.find("last read"), std::string::npos);
    ASSERT_FALSE(want.empty());
    Outer o;
    Status st = Decode(body, o);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), want);
  }

  Outer o;
  ASSERT_TRUE(Decode(R"({"limit":"x","any":{"b":1,"a":2,"b":[3]},"limit":5,"items":[{"n":1}],"items":null,
                         "Title":"a","title":"b","Title":"c"})", o).ok());
  EXPECT_EQ(o.limit, 5);
  EXPECT_EQ(o.any, Value(Value::Object{{"a", Value(2)}, {"b", Value(Value::Array{Value(3)})}}));
  EXPECT_FALSE(o.items.has_value());
  // "Title" (first place, last value "c"), then "title", which matches it without regard to case.
  EXPECT_EQ(o.Title, "b");
  // The place is the first one: of two wrong values, the error names the field that came first.
  Outer p;
  EXPECT_EQ(Decode(R"({"limit":1,"flag":"x","limit":"y"})", p).error().Text(),
            "json: cannot unmarshal string into field Outer.limit of type int64");
  // The same in an object of many keys (looked up through an index, not one by one).
  std::string many = R"({"limit":"x",)";
  for (int i = 0; i < 100; ++i) many += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  many += R"("limit":7,"any":{)";
  for (int i = 0; i < 50; ++i) many += "\"a" + std::to_string(i % 25) + "\":" + std::to_string(i) + ",";
  many += R"("z":0}})";
  Outer q;
  ASSERT_TRUE(Decode(many, q).ok());
  EXPECT_EQ(q.limit, 7);
  ASSERT_TRUE(q.any.is_object());
  EXPECT_EQ(q.any.as_object().size(), 26u);
  EXPECT_EQ(q.any.as_object().at("a3"), Value(28));  // the last of a3 = 3 and a3 = 28
}

TEST(Record, HostileBodiesEndInCleanErrors) {
  std::vector<std::string> bodies = {
      std::string(100000, '[') + std::string(100000, ']'),
      R"({"Title":")" + std::string(50 * 1024 * 1024, 'x') + "\"}",
      "{\"Title\":\"\xe2\x82\"}",
      std::string(1000, '\0'),
      "{\"Title\":\"abc",
      "{\"a\":1}{\"b\":2}",
  };
  for (size_t i = 0; i < bodies.size(); ++i) {
    SCOPED_TRACE(i);
    Outer o;
    Status st = Decode(bodies[i], o);
    if (i == 1) {
      EXPECT_TRUE(st.ok());  // a long string is fine
      EXPECT_EQ(o.Title.size(), 50u * 1024 * 1024);
    } else {
      EXPECT_FALSE(st.ok());
      EXPECT_FALSE(st.error().Text().empty());
    }
  }
}

// A body's lists and free-typed values may take a quarter of its size and 2 MiB beside: many
// small records fail with ErrTooManyValues before they are made, whatever holds them; as many
// as fit go through. Text denser than a value every two bytes fails before its tape is written
// (`[[0],[0],…]` would make a tape of three times the text); a list of one-digit numbers is
// the densest a request needs.
TEST(Record, ValuesBeyondTheBodysShareAreRefused) {
  auto many = [](std::string_view head, std::string_view item, size_t n, std::string_view tail) {
    std::string b(head);
    for (size_t i = 0; i < n; ++i) (b += i > 0 ? "," : "") += item;
    return b.append(tail);
  };
  const size_t fit = (size_t{2} << 20) / sizeof(Inner) / 2;
  const size_t beyond = 1000000;
  struct Case {
    std::string body;
    bool ok;
  };
  const Case cases[] = {
      {many(R"({"items":[)", R"({"n":1})", fit, "]}"), true},
      {many(R"({"items":[)", R"({"n":1})", beyond, "]}"), false},
      {many(R"({"items":[)", "{}", beyond, "]}"), false},
      {many(R"({"any":[)", "[]", beyond, "]}"), false},
      {many(R"({"items":[{"name":"x"}],"any":[)", R"({"k":1})", beyond / 4, "]}"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 40));
    Outer o;
    Status st = Decode(c.body, o);
    EXPECT_EQ(st.ok(), c.ok) << (st.ok() ? "" : st.error().Text());
    if (!c.ok && !st.ok()) {
      EXPECT_TRUE(platform::Is(st.error(), ErrTooManyValues()));
      EXPECT_EQ(st.error().Text().rfind("json: cannot read ", 0), 0u) << st.error().Text();
    }
  }
  EXPECT_TRUE(Parse(many("[", "0", beyond, "]")).ok());
  auto dense = Parse(many("[", "[0]", beyond, "]"));
  ASSERT_FALSE(dense.ok());
  EXPECT_TRUE(platform::Is(dense.error(), ErrTooManyValues()));
}

// A document reads every value as the parser does: strings with every kind of escape, numbers
// at the edges of each kind, nesting, repeated keys. The stream reader builds its values from
// the parser's own events, so the two must agree.
TEST(Document, ReadsValuesAsTheParserGivesThem) {
  const std::string texts[] = {
      R"("plain")", R"("a\"b\\c\/d\b\f\n\r\t")", R"("\u00e9\u20ac \ud83d\ude00 é")", R"("")",
      "0", "-0", "7", "-7", "9007199254740993", "-9007199254740993", "18446744073709551615",
      "18446744073709551616", "-9223372036854775808", "-9223372036854775809", "1.5", "-2.5e-3", "1E2",
      "0.1234567890123456789", "123456789012345678901234567890", "true", "false", "null",
      R"([1,[2,[3,[]]],{},"x",null])", R"({"b":1,"a":[true,{"c":"d"}],"b":2,"\u0062":3})",
      " [ 1 , 2 ] ", R"({"k":{"k":{"k":[0,-1,1e300]}}})",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    auto doc = Parse(text);
    ASSERT_TRUE(doc.ok()) << doc.error().Text();
    std::istringstream in(text);
    ValueStreamReader reader(in);
    auto streamed = reader.Next();
    ASSERT_TRUE(streamed.ok() && streamed->has_value());
    const Value read = ToValue(doc->Root());
    EXPECT_EQ(read, **streamed);
    EXPECT_EQ(read.number_digits(), (*streamed)->number_digits());
  }
}

// A list of scalars is read from its text in place: each element is what the document reader
// reads, however the array is spaced, whether it shares the caller's text or copies its part,
// and after a builder copied its elements.
TEST(Scalars, ReadInPlaceAsTheDocumentReadsThem) {
  const std::string elements[] = {
      R"("plain")", R"("a\"b\\c\/d\b\f\n\r\t, ]")", R"("\u00e9\u20ac \ud83d\ude00 é")", R"("")", "0", "-0",
      "7", "-7", "9007199254740993", "-9007199254740993", "18446744073709551615", "18446744073709551616",
      "-9223372036854775808", "-9223372036854775809", "1.5", "-2.5e-3", "1E2", "0.1234567890123456789",
      "123456789012345678901234567890", "true", "false", "null"};
  std::string array = "{\"v\": [ ";
  for (size_t i = 0; i < std::size(elements); ++i) array += (i > 0 ? (i % 2 ? " ,\n\t" : ",") : "") + elements[i];
  array += " \r\n] }";
  auto doc = Parse(array);
  ASSERT_TRUE(doc.ok()) << doc.error().Text();
  const Json list = Json(*doc, doc->Root().first() + 1);
  const Value want = ToValue(list);
  auto check = [&](const Scalars& got) {
    ASSERT_EQ(got.size(), want.as_array().size());
    EXPECT_TRUE(got.has_null());
    size_t i = 0;
    got.ForEach([&](const Scalars::Element& e) {
      SCOPED_TRACE(elements[i]);
      EXPECT_EQ(e.value(), want.as_array()[i]);
      EXPECT_EQ(e.value().number_digits(), want.as_array()[i].number_digits());
      ++i;
    });
    EXPECT_EQ(got.At(3), Value(""));
  };
  const FreeValue copied = ToFreeValue(list);
  ASSERT_TRUE(copied.scalars());
  check(*copied.scalars());
  doc->owner = std::make_shared<const std::string>(array);  // as Decode(body, record, owner) does
  const FreeValue shared = ToFreeValue(list);
  ASSERT_TRUE(shared.scalars());
  check(*shared.scalars());
  Scalars::Builder builder;
  shared.scalars()->ForEach([&](const Scalars::Element& e) { builder.Add(e); });
  check(*builder.Done());
  EXPECT_TRUE(FreeValue(want) == shared);

  // Arrays with an array or object inside, and other values, stay Values.
  for (const char* text : {"[1,[2]]", R"([{"a":1}])", "1", R"({"a":[1]})"}) {
    auto d = Parse(text);
    ASSERT_TRUE(d.ok());
    EXPECT_FALSE(ToFreeValue(d->Root()).scalars()) << text;
    EXPECT_EQ(ToFreeValue(d->Root()).value(), ToValue(d->Root())) << text;
  }
  auto empty = Scalars::Parse(" [ ] ");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(ValueStreamReader, SuccessiveValues) {
  std::istringstream in(R"([{"a":1},"x"] [1,2][3,4] {"b":null} 12 true)");
  ValueStreamReader r(in);
  std::vector<Value> got;
  for (;;) {
    auto v = r.Next();
    ASSERT_TRUE(v.ok()) << v.error().Text();
    if (!v->has_value()) break;
    got.push_back(**v);
  }
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[1], Value(Value::Array{Value(1), Value(2)}));
  EXPECT_EQ(got[4], Value(12));

  std::istringstream bad("[1,2] [3,");
  ValueStreamReader rb(bad);
  EXPECT_TRUE(rb.Next().ok());
  EXPECT_FALSE(rb.Next().ok());
}

}  // namespace
}  // namespace platform::json
