/*
 * Checks the delay curve against fixed tables, and the behaviour of a wait whose context has
 * already ended. The table test swaps in a sleeper that records and returns at once, while the
 * other two use the built-in wait with a cancelled context, so no test sleeps through a delay.
 */
#include "libs/tools/backoff.h"

#include <gtest/gtest.h>

namespace tools {
namespace {

using namespace std::chrono_literals;

// Records the delays instead of sleeping.
std::vector<int64_t> Delays(std::chrono::seconds ceiling, int waits) {
  // Declared before the backoff, so it outlives the sleeper that holds a reference to it.
  std::vector<int64_t> seen;
  auto b = NewBackoff(ceiling, {BackoffWithLogger(tools::logging::Discard()), BackoffWithSleeper([&](const platform::Context&, std::chrono::seconds d) {
                                  seen.push_back(d.count());
                                  return true;
                                })});
  for (int i = 0; i < waits; ++i) EXPECT_TRUE(b->BackoffRetry(platform::Context::Background()).ok());
  return seen;
}

TEST(Backoff, DelayTables) {
  auto d15 = Delays(15s, 95);
  std::vector<int64_t> first22_15 = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 3, 5, 6, 8, 10, 11, 13, 14, 14, 15};
  EXPECT_EQ(std::vector<int64_t>(d15.begin(), d15.begin() + 22), first22_15);
  EXPECT_EQ(d15[88], 15);  // the 89th wait
  // At n = 89 the power term is about 8.5e-17, too small to change 1 when added to it in a double,
  // so the result is exactly 15 + 1.
  EXPECT_EQ(d15[89], 16);  // from the 90th on: one second above the ceiling
  int64_t sum = 0;
  for (int i = 0; i < 21; ++i) sum += d15[i];
  EXPECT_EQ(sum, 98);
  auto d5 = Delays(5s, 90);
  std::vector<int64_t> first22_5 = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 3, 4, 4, 5, 5, 5, 5};
  EXPECT_EQ(std::vector<int64_t>(d5.begin(), d5.begin() + 22), first22_5);
  EXPECT_EQ(d5[89], 6);
  // A zero ceiling leaves only the added second.
  EXPECT_EQ(Delays(0s, 3), (std::vector<int64_t>{1, 1, 1}));
  // 1800 / (e^7.5 + 1) + 1 is about 1.995, which truncates to 1.
  EXPECT_EQ(Delays(30min, 1), (std::vector<int64_t>{1}));
}

TEST(Backoff, EndedContextFailsAtOnceAndStillCounts) {
  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  cancel();
  struct Recording : logging::Logger {
    std::vector<std::string> lines;
    void InfofWithCtx(const platform::Context&, const std::string& m) override { lines.push_back(m); }
    void ErrorfWithCtx(const platform::Context&, const std::string&) override {}
    void TracefWithCtx(const platform::Context&, const std::string&) override {}
    void WarningfWithCtx(const platform::Context&, const std::string&) override {}
    void InfolnWithCtx(const platform::Context&, const std::string&) override {}
    void WarninglnWithCtx(const platform::Context&, const std::string&) override {}
  };
  auto recording = std::make_shared<Recording>();
  const std::vector<std::string>& messages = recording->lines;
  auto b = NewBackoff(15s, {BackoffWithLogger(recording)});
  auto t0 = std::chrono::steady_clock::now();
  platform::Status st = b->BackoffRetry(ctx);
  // Well under the one-second delay, which shows that the wait was cut short.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "tools sigmoidBackoff BackoffRetry Done failed: context canceled");
  EXPECT_TRUE(platform::Is(st.error(), platform::kCanceled));
  EXPECT_EQ(messages, (std::vector<std::string>{"Retrying in 1s\n"}));
  EXPECT_FALSE(b->BackoffRetry(ctx).ok());
  // The message is logged before the wait, so the failed second call adds a line too.
  EXPECT_EQ(messages.size(), 2u);
}

TEST(Backoff, DefaultLoggerWritesToStandardError) {
  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  cancel();
  testing::internal::CaptureStderr();
  (void)NewBackoff(15s)->BackoffRetry(ctx);
  std::string err = testing::internal::GetCapturedStderr();
  // The logger writes the message quoted, so its line break appears as a backslash and an n.
  EXPECT_NE(err.find("level=info msg=\"Retrying in 1s\\n\""), std::string::npos) << err;
}

}  // namespace
}  // namespace tools
