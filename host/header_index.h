// A run's map of the CurrentBase's header file, read once in large pieces:
// the record of each key and, for each record, the one before it in its
// bucket chain. It spares the lookups and unlinks of a long run the walks
// along bucket chains, which grow with the base. Every answer is a hint
// that its user checks against the records themselves: nodes may change
// the file at any time, and a hint that no longer holds is passed over.
#ifndef VANTOR_HOST_HEADER_INDEX_H_
#define VANTOR_HOST_HEADER_INDEX_H_

#include <cstdint>
#include <utility>
#include <vector>

#include "host/bbs_records.h"

namespace vantor::host {

// Reads the open CurrentBase's header file from its first record to its
// last, outside any hold, as the scan reads.
void BuildHeaderIndex();
void DropHeaderIndex();
bool HeaderIndexBuilt();

// The record that held key when the index was built (or since our own
// changes); 0 when it is not known.
int32_t IndexedRecord(KeyKind kind, int32_t key);
// The record whose chain link of that kind leads to rec: 0 when rec heads
// its bucket, -1 when it is not known.
int32_t IndexedPredecessor(KeyKind kind, int32_t rec);
// Our own unlink: rec (with key) left its chain, which now goes from pred
// (0: the bucket head) to next.
void IndexUnlinked(KeyKind kind, int32_t key, int32_t rec, int32_t pred, int32_t next);

// The live message numbers within [first, last], ascending, each with its
// record. A number that two records claim has record 0.
std::vector<std::pair<int32_t, int32_t>> IndexedNumbers(int32_t first, int32_t last);

// The live headers' message numbers with their first text blocks, in
// record order, as the index was built.
std::vector<std::pair<int32_t, int32_t>> IndexedTextChains();

}  // namespace vantor::host

#endif  // VANTOR_HOST_HEADER_INDEX_H_
