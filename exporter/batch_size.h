#ifndef VANTOR_EXPORTER_BATCH_SIZE_H_
#define VANTOR_EXPORTER_BATCH_SIZE_H_

#include <cstdint>

namespace vantor::exporter {

// How many messages the next batch may hold, after one of `size` messages
// held the base for `held_micros`, when `limit` was the limit it was
// gathered under and `most` the most any batch may hold. A node waiting
// for the base retries for about 23 s, so a hold stays short on a slow
// disk too: one of 100 ms or more halves the limit; one under 50 ms that
// filled its limit grows it to what its cost per message says fits in
// 50 ms, at most fourfold, and never beyond `most`. Anything between
// keeps it.
int NextBatchLimit(int limit, int size, int64_t held_micros, int most);

}  // namespace vantor::exporter

#endif  // VANTOR_EXPORTER_BATCH_SIZE_H_
