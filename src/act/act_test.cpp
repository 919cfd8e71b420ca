/*
 * Checks the path of a failure from raise to log line: act::Assert and act::Ensure raise
 * act::Error, act::Catch stops it, and the report is read back through the channel that
 * ChannelCapture installs. Channel and verbosity are process-wide, so tests that look at log
 * output hold a ChannelCapture, which resets both at its end. The trace tests depend on this
 * file's name and line layout.
 */
#include "act/act.h"

#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>

namespace {

// Collects what is written to the log channel for the duration of a test.
class ChannelCapture {
 public:
  ChannelCapture() {
    act::SetLogChannel([this](std::string_view s) { lines.emplace_back(s); });
  }
  // The installed lambda points at this object, so it is removed before lines goes away. Verbosity
  // returns to 1 because a test may have left it at 2.
  ~ChannelCapture() {
    act::SetLogChannel(nullptr);
    act::SetVerbosity(1);
  }
  std::vector<std::string> lines;
};

// Kept out of line so the call has a frame of its own, whose name the verbosity 2 test looks for.
[[gnu::noinline]] void raiseHere() { act::Assert(false, "boom"); }

TEST(Assert, RaisesWithDefaultOrGivenMessage) {
  try {
    act::Assert(false);
    FAIL() << "no raise";
  } catch (const act::Error& e) {
    EXPECT_EQ(e.message(), "assertion failed");
  }
  EXPECT_NO_THROW(act::Assert(true, "never"));
  EXPECT_THROW(act::Assert(std::make_error_code(std::errc::permission_denied)), act::Error);
  EXPECT_NO_THROW(act::Assert(std::error_code{}));
}

TEST(Ensure, ReturnsValueOrRaises) {
  EXPECT_EQ(act::Ensure(42, true), 42);
  try {
    act::Ensure(std::string("x"), false);
    FAIL() << "no raise";
  } catch (const act::Error& e) {
    EXPECT_EQ(e.message(), "ensure not ok");
  }
}

TEST(Trace, FramesHaveFileLineAndFunction) {
  auto lines = act::Trace();
  ASSERT_FALSE(lines.empty());
  std::regex frame(R"(\(.*:\d+\) .+)");
  for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, frame)) << l;
  EXPECT_NE(lines.front().find("act_test.cpp"), std::string::npos) << lines.front();
}

TEST(Catch, VerbosityOneWritesOnlyTheText) {
  ChannelCapture cap;
  auto err = act::Catch([] { raiseHere(); });
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message(), "boom");
  ASSERT_EQ(cap.lines.size(), 1u);
  EXPECT_EQ(cap.lines[0], "boom");
}

TEST(Catch, VerbosityTwoAddsTraceOfTheRaisingPlace) {
  ChannelCapture cap;
  act::SetVerbosity(2);
  auto err = act::Catch([] { raiseHere(); });
  ASSERT_TRUE(err.has_value());
  ASSERT_EQ(cap.lines.size(), 1u);
  const std::string& text = cap.lines[0];
  // Text and trace arrive in one write with newlines inside, hence one captured entry; rfind at
  // position 0 is a prefix test.
  EXPECT_EQ(text.rfind("boom\n- (", 0), 0u) << text;
  EXPECT_NE(text.find("raiseHere"), std::string::npos) << text;
}

TEST(Catch, ForeignExceptionsAndNoFailure) {
  ChannelCapture cap;
  auto err = act::Catch([] { throw std::runtime_error("plain"); });
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message(), "plain");
  EXPECT_FALSE(act::Catch([] {}).has_value());
  EXPECT_EQ(cap.lines.size(), 1u);
}

}  // namespace

namespace {
// The test below computes the return line as its own __LINE__ minus 5, so no line may be added or
// removed between the two.
[[gnu::noinline]] std::vector<std::string> traceFromKnownLine() {
  return act::Trace();  // the line the first frame must name
}
TEST(Trace, FirstFrameNamesTheCallingLine) {
  auto lines = traceFromKnownLine();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.front().find("act_test.cpp:" + std::to_string(__LINE__ - 5) + ")"), std::string::npos)
      << lines.front();
}
}  // namespace

TEST(Log, OutsideTextIsClippedWithItsLength) {
  EXPECT_EQ(act::Clip("short"), "short");
  EXPECT_EQ(act::Clip(std::string(1024, 'x')), std::string(1024, 'x'));
  // One byte over the limit keeps 1024 bytes and reports the original 1025.
  EXPECT_EQ(act::Clip(std::string(1025, 'x')), std::string(1024, 'x') + "... [clipped, 1025 bytes in all]");
  EXPECT_EQ(act::Clip("abcdef", 2), "ab... [clipped, 6 bytes in all]");
  ChannelCapture log;
  act::Log(std::string(100000, 'y'));
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0], std::string(8192, 'y') + "... [clipped, 100000 bytes in all]");
}
