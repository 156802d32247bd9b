/*
 * Tests reading a space from a text file in which each line holds comma-separated coordinates
 * followed by a color label. A fixture gives each test its own temporary path, writes the text
 * there and loads it, or returns the error message instead. The tests cover number forms, error
 * texts, the verbose line, very long lines and a FIFO that has no writer. Lines and entries are
 * counted from 0 in the messages.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>

#include "space/point_file.hpp"
#include "space/space.hpp"
#include "utilities/error.hpp"
#include "utilities/run_hooks.hpp"

namespace lomvar {
namespace {

// Each test gets its own file, so tests can run at the same time without sharing a path.
class PointFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // `mkstemp` replaces the X characters in place and therefore needs a writable array. It also
    // creates the file; the descriptor is closed because the tests open the file by its path.
    char name[] = "/tmp/lomvar-points-XXXXXX";
    const int fd = ::mkstemp(name);
    ASSERT_GE(fd, 0);
    ::close(fd);
    path_ = name;
  }
  // Removes whatever is at the path by then, including the FIFO that one test puts in place of the
  // file.
  void TearDown() override { std::remove(path_.c_str()); }

  void write(const std::string& text) {
    // Truncating lets one test load several texts in turn. Binary mode keeps "\r\n" and invalid
    // bytes exactly as given.
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out << text;
  }

  SpaceND load(const std::string& text, bool verbose = false) {
    write(text);
    return SpaceND::by_file(path_, 1000, verbose);
  }

  // The text "no failure" equals none of the expected messages, so a load that wrongly succeeds
  // shows up in the comparison.
  std::string failure(const std::string& text) {
    try {
      load(text);
    } catch (const InternalError& e) {
      return e.message();
    }
    return "no failure";
  }

  std::string path_;
};

TEST_F(PointFile, LoadsPointsWithOrWithoutFinalLineBreak) {
  for (const char* text : {"1,2,0\n3,4,1", "1,2,0\n3,4,1\n", "1,2,0\r\n3,4,1\r\n"}) {
    const SpaceND space = load(text);
    ASSERT_EQ(space.size(), 2u) << text;
    EXPECT_EQ(space.dim, 2u);
    EXPECT_EQ(space.gamma, 2u);
    EXPECT_EQ(space.values, (std::vector<float>{1, 2, 3, 4}));
    EXPECT_EQ(space.colors, (std::vector<std::uint64_t>{0, 1}));
  }
}

TEST_F(PointFile, ParsesTheDocumentedNumberForms) {
  const SpaceND space = load("0.5,1,0\n2,-3.25e1,1\n1.0,0,0\n+.5,7.,+3\n1E2,-0,0\n");
  // Covers signs, a missing digit before or after the point, and exponents in either case:
  // "-3.25e1" is -32.5 and "1E2" is 100.
  EXPECT_EQ(space.values, (std::vector<float>{0.5f, 1, 2, -32.5f, 1, 0, 0.5f, 7, 100, -0.0f}));
  EXPECT_EQ(space.colors, (std::vector<std::uint64_t>{0, 1, 0, 3, 0}));
  // The largest label is 3, so gamma is 4 even though no point has label 2.
  EXPECT_EQ(space.gamma, 4u);
}

TEST_F(PointFile, NanInfinityAndOutOfRangeValues) {
  // 1e39 is above the float maximum of about 3.4e38 and becomes infinity, while 1e-50 is below the
  // smallest subnormal and becomes 0. Neither is an error. NaN needs `isnan`, as it never equals
  // itself.
  const SpaceND space = load("nan,INF,0\n-Infinity,1e39,0\n1e-50,0.1,0\n");
  EXPECT_TRUE(std::isnan(space.values[0]));
  EXPECT_EQ(space.values[1], std::numeric_limits<float>::infinity());
  EXPECT_EQ(space.values[2], -std::numeric_limits<float>::infinity());
  EXPECT_EQ(space.values[3], std::numeric_limits<float>::infinity());
  EXPECT_EQ(space.values[4], 0.0f);
  EXPECT_EQ(space.values[5], 0.1f);
}

TEST_F(PointFile, ColorsThreeAndSevenGiveGammaEight) {
  EXPECT_EQ(load("0,3\n1,7\n").gamma, 8u);
}

TEST_F(PointFile, ReportsParseErrorsWithLineNumbers) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"1,2,0\n3,4,5,1\n",
       "assertion failed: `(left == right)`\n  left: `2`,\n right: `3`: Line 1 has the wrong number of entries."},
      {"1,2,0\n\n3,4,1\n",
       "assertion failed: `(left == right)`\n  left: `2`,\n right: `0`: Line 1 has the wrong number of entries."},
      {"1, 2,0\n", "Cannot parse entry 1 to f32  on line 0.: invalid float literal"},
      {"1,2,0,\n", "Cannot parse color-entry to u16 on line 0: cannot parse integer from empty string"},
      {"1,2,x\n", "Cannot parse color-entry to u16 on line 0: invalid digit found in string"},
      {"1,2,-1\n", "Cannot parse color-entry to u16 on line 0: invalid digit found in string"},
      {"1,2,18446744073709551616\n",
       "Cannot parse color-entry to u16 on line 0: number too large to fit in target type"},
      {"0,0\n1e,0\n", "Cannot parse entry 0 to f32  on line 1.: invalid float literal"},
      {"nan(1),0\n", "Cannot parse entry 0 to f32  on line 0.: invalid float literal"},
      {"0x1,0\n", "Cannot parse entry 0 to f32  on line 0.: invalid float literal"},
      {"", "No maximal color found"},
      {"1,\xff,0\n", "stream did not contain valid UTF-8"},
      // A label-only line fixes the dimension at 0; a later line with coordinates cannot
      // join that space.
      {"5\n1,2,0\n",
       "assertion failed: `(left == right)`\n  left: `0`,\n right: `2`: Line 1 has the wrong number of entries."},
      {"0,16777216\n",
       "Color label 16777216 is too large: labels must be at most 16777215 (consecutive labels from 0 are expected)."},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(c.text), c.message) << c.text;
}

TEST_F(PointFile, LabelOnlyLinesMakeADimensionZeroSpace) {
  const SpaceND space = load("1\n2\n");
  EXPECT_EQ(space.dim, 0u);
  EXPECT_EQ(space.size(), 2u);
}

TEST_F(PointFile, MissingFileNamesTheSystemError) {
  try {
    // Calls the loader directly, because `load` would first write the fixture's own file.
    SpaceND::by_file("/nonexistent/points.txt", 10, false);
    FAIL();
  } catch (const InternalError& e) {
    EXPECT_EQ(e.message(),
              "Cannot open file to read ndpoints.: No such file or directory (os error 2)");
  }
}

TEST_F(PointFile, VerboseLineOnlyOnSuccess) {
  testing::internal::CaptureStdout();
  load("1,2,0\n3,4,1", true);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\n**** Successfully loaded 2 points/colors (dimension: 2) from '" + path_ + "'\n");
  testing::internal::CaptureStdout();
  EXPECT_EQ(failure(""), "No maximal color found");
  // `failure` loads without the verbose flag, so the empty file is loaded once more with it to
  // show that a failed load prints nothing.
  write("");
  EXPECT_THROW(SpaceND::by_file(path_, 1000, true), InternalError);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(PointFile, HugeExpectedCountIsOnlyAHint) {
  write("1,2,0\n3,4,1\n");
  // Memory for that many points could not be reserved, so the load succeeds only if the count is
  // not taken literally.
  const SpaceND space = SpaceND::by_file(path_, UINT64_MAX / 4, false);
  EXPECT_EQ(space.size(), 2u);
}

TEST_F(PointFile, LinesLongerThanTheReadBuffer) {
  std::string line;
  // Each line has 20000 · 5 = 100000 bytes of coordinates, plus the label and the line break.
  for (int i = 0; i < 20000; ++i) line += "1.25,";
  line += "3\n";
  const SpaceND space = load(line + line);
  EXPECT_EQ(space.size(), 2u);
  EXPECT_EQ(space.dim, 20000u);
  EXPECT_EQ(space.values.back(), 1.25f);
}

TEST_F(PointFile, ALineBeyondTheLimitIsRefusedBeforeMemoryGrowsWithIt) {
  const std::string refusal = "Line 1 is longer than " + std::to_string(kMaxLineBytes) +
                              " bytes, the longest line the reader accepts (a point file holds "
                              "one point per line, ended by a line break)";
  // A sparse file of zero bytes without a line break, four times the limit; and a line
  // one byte too long after a valid one, ended by a break (found within one chunk).
  write("1,0\n");
  // The first 4 bytes are the valid line "1,0\n". Extending the file adds zero bytes that take up
  // no disk space, so the unended second line can be four times the limit at little cost.
  ASSERT_EQ(::truncate(path_.c_str(), 4 + 4 * static_cast<off_t>(kMaxLineBytes)), 0);
  try {
    SpaceND::by_file(path_, 1000, false);
    ADD_FAILURE() << "no failure";
  } catch (const InternalError& e) {
    EXPECT_EQ(e.message(), refusal);
  }
  // Here the line does end, but one byte past the limit. It must be refused with the same message.
  EXPECT_EQ(failure("1,0\n" + std::string(kMaxLineBytes + 1, '1') + "\n"), refusal);
  // The limit itself is accepted: one label of kMaxLineBytes - 1 zeros and a 7.
  const SpaceND space = load("1,0\n2," + std::string(kMaxLineBytes - 3, '0') + "7\n");
  // The second line has 2 + (kMaxLineBytes - 3) + 1 = kMaxLineBytes bytes, exactly the limit.
  // Leading zeros do not overflow the label, which is read as 7.
  EXPECT_EQ(space.colors, (std::vector<std::uint64_t>{0, 7}));
}

TEST_F(PointFile, AFifoWithoutWriterStopsOnRequest) {
  // `mkfifo` fails if the path exists, so the fixture's file has to go first.
  std::remove(path_.c_str());
  ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  std::atomic<bool> stop{false};
  RunHooks hooks;
  hooks.stop = &stop;
  // The delay gives the reader time to start waiting. Opening a FIFO for reading normally blocks
  // until a writer appears, and none does here.
  std::thread requester([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop = true;
  });
  const auto start = std::chrono::steady_clock::now();
  {
    // The inner scope uninstalls the hooks before the second load. `stop` is still true then and
    // would end that load too.
    const ScopedRunHooks scoped(&hooks);
    EXPECT_THROW(SpaceND::by_file(path_, 1000, false), Stopped);
  }
  requester.join();
  // The limit is far above the 100 ms delay, so a slow machine passes while a reader that ignores
  // the request does not.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  // With a writer the FIFO is read as any file.
  std::thread writer([&] { std::ofstream(path_) << "1,2,0\n3,4,1"; });
  const SpaceND space = SpaceND::by_file(path_, 1000, false);
  // The writer's stream is a temporary that closes at the end of its statement, which gives the
  // reader its end of file. The join waits for that thread to finish.
  writer.join();
  EXPECT_EQ(space.values, (std::vector<float>{1, 2, 3, 4}));
}

}  // namespace
}  // namespace lomvar
