/*
 * Checks the conversions between time points and their UTC text forms, and the clock that tests
 * set by hand. One instant, 1714552200, serves as the known value for formatting and parsing, and
 * the range test probes both ends of what a time point can hold.
 */
#include <gtest/gtest.h>

#include "platform/time.hpp"

namespace pebblix::platform {
namespace {
using namespace std::chrono;

TEST(Time, FormatsTheStoredForms) {
  TimePoint t = from_unix_seconds(1714552200); // 2024-05-01 08:30:00 UTC
  EXPECT_EQ(markdown_stamp(t), "2024-05-01 08:30 UTC");
  EXPECT_EQ(file_stamp_utc(t), "20240501_083000");
  EXPECT_EQ(format_utc(t, "%Y-%m-%d %H:%M:%S UTC"), "2024-05-01 08:30:00 UTC");
  // The fraction is dropped, not rounded: 999 ms more is still the same second.
  EXPECT_EQ(unix_seconds(t + milliseconds(999)), 1714552200);
}

TEST(Time, WritesAndReadsRfc3339) {
  TimePoint t = from_unix_seconds(1714552200);
  EXPECT_EQ(rfc3339(t), "2024-05-01T08:30:00+00:00");
  // The fraction is written in groups of three digits, as many as needed: none for 0, "250" for
  // 250 ms, "000007" for 7 µs.
  EXPECT_EQ(rfc3339(t + milliseconds(250)), "2024-05-01T08:30:00.250+00:00");
  EXPECT_EQ(rfc3339(t + microseconds(7)), "2024-05-01T08:30:00.000007+00:00");
  for (auto d : {nanoseconds(0), nanoseconds(123456789), nanoseconds(250000000)})
    EXPECT_EQ(parse_rfc3339(rfc3339(t + d)), t + d);
  // The offset is taken off to reach UTC: 10:30 at +02:00 is 08:30.
  EXPECT_EQ(parse_rfc3339("2024-05-01T10:30:00+02:00"), t);
  EXPECT_EQ(parse_rfc3339("2024-05-01T08:30:00Z"), t);
  EXPECT_EQ(parse_rfc3339("1969-12-31T23:59:59Z"), from_unix_seconds(-1));
}

TEST(Time, RejectsMalformedRfc3339) {
  for (const char* bad : {"", "2024-05-01", "2024-05-01T08:30:00", "2024-13-01T00:00:00Z",
                          "2023-02-29T00:00:00Z", "2024-05-01T08:30:00+0200",
                          "2024-05-01T08:30:00Zx", "2024-05-01T08:30:00.Z", "x024-05-01T08:30:00Z"})
    EXPECT_FALSE(parse_rfc3339(bad)) << bad;
}

TEST(Time, StampsOutsideTheClockRangeAreNone) {
  for (const char* far : {"9999-12-31T23:59:59+00:00", "0001-01-01T00:00:00Z",
                          "2262-04-11T23:47:17Z", "2262-04-11T23:47:16.9Z", "1677-09-21T00:12:43Z"})
    EXPECT_FALSE(parse_rfc3339(far)) << far;
  // A signed 64-bit count of nanoseconds from 1970 ends about 0.85 s after this second, so 16 fits
  // while 16.9 and 17 do not. At the other end 00:12:44 fits and 00:12:43 is just too early.
  auto last = parse_rfc3339("2262-04-11T23:47:16Z");
  ASSERT_TRUE(last);
  EXPECT_EQ(unix_seconds(*last), 9'223'372'036);
  EXPECT_TRUE(parse_rfc3339("1677-09-21T00:12:44Z"));
}

TEST(Time, FixedClockMovesOnlyWhenTold) {
  FixedClock c(from_unix_seconds(100));
  EXPECT_EQ(unix_seconds(c.now()), 100);
  c.advance(seconds(5));
  EXPECT_EQ(unix_seconds(c.now()), 105);
}

} // namespace
} // namespace pebblix::platform
