/*
 * Exercises the logger end to end by comparing the lines that reach a capturing output, and checks
 * two double formats at the end. The fixture pins the time zone, the entry time and the key names,
 * so whole lines can be compared as literal text. Without a writer thread an entry is delivered
 * before the logging call returns, so tests read the capture straight away; the queue test has to
 * call Flush first.
 */
#include "platform/log/logger.h"

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::log {
namespace {

class Failing : public Output {
 public:
  Status Fire(EntryData&) override { return Error::New("sink broken"); }
};

std::chrono::system_clock::time_point FixedTime() {
  return std::chrono::system_clock::from_time_t(1709636829);  // 2024-03-05 11:07:09 UTC
}

struct LoggerFixture : ::testing::Test {
  void SetUp() override {
    // The formatter prints local time. localtime_r need not reread TZ, so tzset applies the
    // change; it stays in force for the rest of the process.
    setenv("TZ", "UTC", 1);
    tzset();
    logger.SetOutputs({capture});
  }
  // Level and message use names other than the defaults, so the tests also show that layout and
  // clash handling follow the configured keys.
  Logger logger{std::make_unique<TextFormatter>(TextFormatter::Keys{"time", "logLevel", "message"})};
  std::shared_ptr<testing_support::LogCapture> capture = testing_support::NewLogCapture();
  Entry base() { return Entry(&logger).WithTime(FixedTime()); }
};

// Fields sort by byte value, not in the order added: the capital D of "Datetime" comes before the
// lower-case "error" and "serviceName".
TEST_F(LoggerFixture, LineLayoutQuotingAndFieldOrder) {
  base().WithField("serviceName", "database-mysql").WithField("Datetime", int64_t{1709636829123})
      .WithField("error", Error::New("dial tcp: refused"))
      .Info("plugin-service registry success");
  ASSERT_EQ(capture->lines.size(), 1u);
  EXPECT_EQ(capture->lines[0],
            "time=\"2024-03-05 11:07:09\" logLevel=info message=\"plugin-service registry success\" "
            "Datetime=1709636829123 error=\"dial tcp: refused\" serviceName=database-mysql\n");
}

TEST_F(LoggerFixture, ValuesQuotedOnlyWhenNeeded) {
  struct Case {
    std::string value;
    std::string written;
  };
  // Quoting and escaping are separate steps: "café" is quoted but keeps its é, while the invalid
  // byte 0xff and the no-break space (bytes c2 a0) are also escaped. The empty value gets no
  // quotes.
  const Case cases[] = {
      {"", ""},
      {"a-b.c_d/e@f^g+h9", "a-b.c_d/e@f^g+h9"},
      {"with space", "\"with space\""},
      {"line\n", "\"line\\n\""},
      {"tab\there", "\"tab\\there\""},
      {"quote\"back\\", "\"quote\\\"back\\\\\""},
      {"bell\x07", "\"bell\\a\""},
      {"ctl\x01", "\"ctl\\x01\""},
      {"café", "\"café\""},
      {"bad\xff", "\"bad\\xff\""},
      {"nb\xc2\xa0sp", "\"nb\\u00a0sp\""},
      {"k=v", "\"k=v\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    capture->lines.clear();
    // The empty message drops its pair, so `v=` follows the level directly.
    base().WithField("v", c.value).Info("");
    ASSERT_EQ(capture->lines.size(), 1u);
    EXPECT_EQ(capture->lines[0], "time=\"2024-03-05 11:07:09\" logLevel=info v=" + c.written + "\n");
  }
}

// The moved keys are sorted after renaming, so all three appear under "fields." in the order
// logLevel, message, time.
TEST_F(LoggerFixture, ClashingFieldsMoveAndEmptyMessageIsOmitted) {
  base().WithField("message", "x").WithField("time", "t").WithField("logLevel", "l").Warn("");
  EXPECT_EQ(capture->lines.at(0),
            "time=\"2024-03-05 11:07:09\" logLevel=warning fields.logLevel=l fields.message=x "
            "fields.time=t\n");
}

TEST_F(LoggerFixture, LevelFiltering) {
  struct Case {
    uint64_t configured;
    size_t lines;  // of the six entries error..trace below
  };
  // An entry passes when its level number is at most the configured one: error 2, warning 3, info
  // 4, debug 5, trace 6. Setting 4 lets through error, warning, info and Print, which logs at
  // info; 2 leaves only error; 9 is capped at 6.
  for (auto c : {Case{4, 4}, Case{6, 6}, Case{9, 6}, Case{0, 0}, Case{2, 1}}) {
    SCOPED_TRACE(c.configured);
    capture->lines.clear();
    logger.SetLevelNumber(c.configured);
    base().Error("e");
    base().Warning("w");
    base().Info("i");
    base().Print("p");
    base().Debug("d");
    base().Trace("t");
    EXPECT_EQ(capture->lines.size(), c.lines);
  }
}

TEST_F(LoggerFixture, PanicWritesThenThrows) {
  // Level 0 still admits panic, itself number 0, so the formatted message is written before the
  // throw.
  logger.SetLevelNumber(0);
  EXPECT_THROW(base().Panicf("boom {}", 1), PanicError);
  ASSERT_EQ(capture->lines.size(), 1u);
  EXPECT_NE(capture->lines[0].find("logLevel=panic message=\"boom 1\""), std::string::npos);
}

TEST_F(LoggerFixture, MessageBuildingForms) {
  // Plain Info puts a space only between neighbours that are both not strings: 1 and 2, and the
  // error and 3.5.
  base().Info("a", 1, 2, "b", Error::New("e"), 3.5);
  // Infoln puts a space between all operands, and no line feed ends up in the message. Infof below
  // keeps its own, which the formatter escapes.
  base().Infoln("a", 1, 2, "b");
  base().Infof("value {} and {}\n", 7, "x");
  ASSERT_EQ(capture->lines.size(), 3u);
  EXPECT_NE(capture->lines[0].find("message=\"a1 2be 3.5\""), std::string::npos) << capture->lines[0];
  EXPECT_NE(capture->lines[1].find("message=\"a 1 2 b\""), std::string::npos) << capture->lines[1];
  EXPECT_NE(capture->lines[2].find("message=\"value 7 and x\\n\""), std::string::npos);
}

// A failing output stops the later ones for that entry, and is reported on standard error
// once, not once per entry.
TEST_F(LoggerFixture, FailingOutputStopsLaterOutputsAndIsReportedOnce) {
  logger.SetOutputs({std::make_shared<Failing>(), capture});
  // The capture works on the file descriptor, so it also sees the logger's direct writes to fd 2.
  testing::internal::CaptureStderr();
  base().Info("lost");
  // These failures fall within a minute of the first report, so they are counted without being
  // printed.
  for (int i = 0; i < 100; ++i) base().Info("lost again");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "Failed to fire hook: sink broken\n");
  EXPECT_TRUE(capture->lines.empty());
}

// An output that never returns holds the writer thread only: entries are queued (in order),
// those beyond the queue are dropped and counted, and the thread that logs never waits.
TEST_F(LoggerFixture, WriterThreadTakesEntriesInOrderAndDropsWhenFull) {
  auto gate = std::make_shared<testing_support::BlockingOutput>();
  // The blocking output comes first, so nothing reaches the capture until the gate opens.
  logger.SetOutputs({gate, capture});
  logger.StartWriter(10);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 50; ++i) base().Info("e" + std::to_string(i));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  // At most 11 of the 50 entries can be held, so at least 39 are dropped. It is 40 if the writer
  // takes nothing before the loop ends.
  EXPECT_GE(logger.Dropped(), 39u);  // one in the writer's hands, ten queued
  // The gate still holds an entry, so the wait runs out with work pending.
  EXPECT_FALSE(logger.Flush(std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
  gate->Open();
  EXPECT_TRUE(logger.Flush(std::chrono::steady_clock::now() + std::chrono::seconds(5)));
  const auto lines = capture->Lines();
  // The split between written and dropped depends on thread timing, but each entry must be one or
  // the other.
  ASSERT_EQ(lines.size() + logger.Dropped(), 50u);
  for (size_t i = 0; i < lines.size(); ++i) {  // the first ones, in the order logged
    const auto at = lines[i].find("message=e");
    ASSERT_NE(at, std::string::npos) << lines[i];
    // 9 is the length of "message=e", so the number after it is what gets parsed.
    EXPECT_EQ(std::stoul(lines[i].substr(at + 9)), i) << lines[i];
  }
  logger.StopWriter(std::chrono::steady_clock::now() + std::chrono::seconds(1));
  base().Info("after");  // written at once again
  EXPECT_EQ(capture->Lines().size(), lines.size() + 1);
}

// Entries logged by several threads at once reach every output in one order: the file is
// the same as standard output, line for line.
TEST_F(LoggerFixture, ConcurrentEntriesReachEveryOutputInOneOrder) {
  auto second = testing_support::NewLogCapture();
  logger.SetOutputs({capture, second});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      // The entry time is fixed, so lines differ only by thread and index. The order between
      // threads is free, but both outputs must see the same one.
      for (int i = 0; i < 2000; ++i) base().Info("t" + std::to_string(t) + " " + std::to_string(i));
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(capture->Lines().size(), 8000u);
  EXPECT_TRUE(capture->Lines() == second->Lines());
}

TEST_F(LoggerFixture, LineWriterSplitsAndTrims) {
  {
    LineWriter w(base(), Level::kWarning);
    // "second " has no line feed yet, so it waits and is joined with "part" from the next call.
    w.Write("first line\r\nsecond ");
    w.Write("part\n");
    // The first 65,536 bytes are emitted during this call; the other 10 wait for the destructor.
    w.Write(std::string(65536 + 10, 'x'));
  }  // Close flushes the tail
  ASSERT_EQ(capture->lines.size(), 4u);
  EXPECT_NE(capture->lines[0].find("logLevel=warning message=\"first line\""), std::string::npos);
  EXPECT_NE(capture->lines[1].find("message=\"second part\""), std::string::npos);
  EXPECT_NE(capture->lines[2].find("message=" + std::string(65536, 'x') + "\n"), std::string::npos);
  EXPECT_NE(capture->lines[3].find("message=xxxxxxxxxx\n"), std::string::npos);
}

TEST(FormatDouble, GeneralAndPlainForms) {
  struct Case {
    double v;
    std::string general, plain;
  };
  // The rows sit on both sides of the points where the general form changes: 123456 stays plain
  // but 1000000 becomes 1e+06, and 0.0001 stays plain but 1.5e-5 takes an exponent. The sum 0.1 +
  // 0.2 needs 17 significant digits to read back exactly.
  const Case cases[] = {
      {3.5, "3.5", "3.5"},
      {100, "100", "100"},
      {123456, "123456", "123456"},
      {1000000, "1e+06", "1000000"},
      {1e21, "1e+21", "1000000000000000000000"},
      {1.5e-5, "1.5e-05", "0.000015"},
      {0.0001, "0.0001", "0.0001"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
      {-2.5e7, "-2.5e+07", "-25000000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDoubleGeneral(c.v), c.general);
    EXPECT_EQ(FormatDoublePlain(c.v), c.plain);
  }
}

}  // namespace
}  // namespace platform::log
