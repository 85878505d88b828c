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

}  // namespace
}  // namespace vantor::util
