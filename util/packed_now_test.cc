/*
 * Checks PackedNow against a clock set by hand: each test fills in a FaultEnv, installs it with
 * ScopedEnv, takes one stamp and compares the date and time texts made from it.
 */
#include <gtest/gtest.h>

#include "platform/env.h"
#include "testing/platform/fault_env.h"
#include "util/packed_date.h"

namespace vantor::util {
namespace {

TEST(PackedNowTest, PacksTheClockReadings) {
  platform::FaultEnv env;
  env.fake_clock = true;
  env.fake_date = platform::DosDate{2001, 3, 2, 5};
  // 9:05:07.50 in the morning.
  env.fake_ms = ((9 * 60 + 5) * 60 + 7) * 1000 + 500;
  platform::ScopedEnv scoped(&env);

  const PackedDateTime now = PackedNow();
  EXPECT_EQ(PackedDateText(now), "03-02-01");
  // Seconds are stored halved: 7 / 2 gives 3, which reads back as 06.
  EXPECT_EQ(PackedTimeText(now), "09:05:06");
  EXPECT_EQ(now, (21u << 25) | (3u << 21) | (2u << 16) | (9u << 11) |
                     (5u << 5) | 3u);
}

TEST(PackedNowTest, LastSecondOfTheDay) {
  platform::FaultEnv env;
  env.fake_clock = true;
  env.fake_date = platform::DosDate{1999, 12, 31, 5};
  env.fake_ms = (24 * 3600 - 1) * 1000ull;
  platform::ScopedEnv scoped(&env);

  const PackedDateTime now = PackedNow();
  EXPECT_EQ(PackedDateText(now), "12-31-99");
  EXPECT_EQ(PackedTimeText(now), "23:59:58");
}

// Around midnight at a year's end, with every clock reading a millisecond
// on, or with the date lagging as time()'s coarse clock does: the stamp's
// date and time are always those of one moment.
TEST(PackedNowTest, OneMomentAcrossMidnight) {
  constexpr uint64_t kMidnight = 86400000;
  const struct {
    const char* name;
    // Counted from the start of fake_date, so kMidnight and above fall on 01-01-27.
    uint64_t ms;
    // The step is already in the value a reading returns: from kMidnight - 2 the first reading is
    // the day's last millisecond, and a second one would be midnight, pairing 12-31-26 with
    // 00:00:00.
    uint32_t step_ms;
    // At kMidnight + 2 a date 5 ms behind is still 12-31-26, so the expected 01-01-27 shows that
    // the date comes from the same reading as the time.
    uint32_t date_lag_ms;
    const char* date;
    const char* time;
  } cases[] = {
      {"well before", kMidnight - 3, 1, 0, "12-31-26", "23:59:58"},
      {"date read before, time after", kMidnight - 2, 1, 0, "12-31-26", "23:59:58"},
      {"the last millisecond", kMidnight - 1, 1, 0, "01-01-27", "00:00:00"},
      {"midnight", kMidnight, 1, 0, "01-01-27", "00:00:00"},
      {"a coarse date 5 ms behind", kMidnight + 2, 0, 5, "01-01-27", "00:00:00"},
      {"the coarse date caught up", kMidnight + 5, 0, 5, "01-01-27", "00:00:00"},
      {"before, the coarse date behind", kMidnight - 1, 0, 5, "12-31-26", "23:59:58"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::FaultEnv env;
    env.fake_clock = true;
    env.fake_date = platform::DosDate{2026, 12, 31, 4};
    env.fake_ms = c.ms;
    env.read_step_ms = c.step_ms;
    env.date_lag_ms = c.date_lag_ms;
    platform::ScopedEnv scoped(&env);
    const PackedDateTime now = PackedNow();
    EXPECT_EQ(PackedDateText(now), c.date);
    EXPECT_EQ(PackedTimeText(now), c.time);
  }
}

}  // namespace
}  // namespace vantor::util
