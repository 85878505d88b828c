#include "exporter/batch_size.h"

#include <algorithm>

namespace vantor::exporter {

int NextBatchLimit(int limit, int size, int64_t held_micros, int most) {
  most = std::max(most, 1);
  // `most` may have shrunk since the batch was gathered (a disk whose
  // rename cannot keep names takes one message a step).
  limit = std::clamp(limit, 1, most);
  if (held_micros >= 100000) return std::max(limit / 2, 1);
  if (size < limit || held_micros >= 50000) return limit;
  const int64_t each = std::max<int64_t>(held_micros / size, 1);
  return static_cast<int>(std::clamp<int64_t>(std::min<int64_t>(limit * 4LL, 50000 / each), limit, most));
}

}  // namespace vantor::exporter
