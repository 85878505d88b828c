/*
 * Runs the batch limit rule through a table of separate calls, one row for growing, keeping,
 * halving or a bound. The rows share nothing, so their order does not matter.
 */
#include "exporter/batch_size.h"

#include <gtest/gtest.h>

namespace vantor::exporter {
namespace {

TEST(NextBatchLimitTest, GrowsWhileHoldsAreShortAndHalvesOnLongOnes) {
  const struct {
    const char* name;
    int limit, size;
    int64_t held_micros;
    // For example, 40000 microseconds for 4 messages is 10000 each; 50000 / 10000 gives 5, below
    // the fourfold 16, so `next` is 5.
    int most, next;
  } cases[] = {
      {"a quick full batch grows fourfold", 1, 1, 200, 32, 4},
      {"and again", 4, 4, 800, 32, 16},
      {"never beyond the most", 16, 16, 1600, 32, 32},
      {"a hold that costs nothing still grows only fourfold", 1, 1, 0, 32, 4},
      {"to what fits in 50 ms by the cost per message", 4, 4, 40000, 32, 5},
      {"a batch the scan did not fill keeps its limit", 8, 3, 100, 32, 8},
      {"a hold between 50 and 100 ms keeps it", 8, 8, 70000, 32, 8},
      {"one of 100 ms halves it", 8, 8, 100000, 32, 4},
      {"a long hold of a partial batch halves it too", 8, 2, 250000, 32, 4},
      {"never below one", 1, 1, 500000, 32, 1},
      {"most shrunk to one under a larger limit", 32, 32, 100, 1, 1},
      {"an empty batch changes nothing", 4, 0, 0, 32, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // EXPECT rather than ASSERT, so one wrong row does not hide those after it.
    EXPECT_EQ(NextBatchLimit(c.limit, c.size, c.held_micros, c.most), c.next);
  }
}

}  // namespace
}  // namespace vantor::exporter
