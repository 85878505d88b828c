// The records a walk of one chain has passed, so that a chain that comes
// back to one ends there: a bit a record, for the records 32-bit offsets
// reach, so that memory follows the file, never the chain (a damaged base
// can chain hundreds of thousands of blocks into one text).
#ifndef VANTOR_HOST_VISITED_BLOCKS_H_
#define VANTOR_HOST_VISITED_BLOCKS_H_

#include <algorithm>
#include <cstdint>
#include <unordered_set>
#include <vector>

namespace vantor::host {

class VisitedBlocks {
 public:
  // count: the records of the file.
  explicit VisitedBlocks(int32_t count)
      : limit_(std::min<int64_t>(std::max<int32_t>(count, 0), kMostBits)) {}

  // True the first time record n is passed, false after that.
  bool FirstVisit(int32_t n) {
    if (n < 0 || n > limit_) return beyond_.insert(n).second;
    const size_t word = static_cast<size_t>(n) / 64;
    const uint64_t bit = uint64_t{1} << (n % 64);
    if (word >= bits_.size()) bits_.resize(std::min<size_t>(static_cast<size_t>(limit_) / 64 + 1,
                                                            std::max(word + 1, bits_.size() * 2)));
    if (bits_[word] & bit) return false;
    if (bits_[word] == 0) touched_.push_back(word);
    bits_[word] |= bit;
    return true;
  }

  // Forgets every visit, at the cost of the visits, not of the file.
  void Clear() {
    for (size_t word : touched_) bits_[word] = 0;
    touched_.clear();
    beyond_.clear();
  }

 private:
  // 2 GB of 256-byte records: 1 MB of bits at most.
  static constexpr int64_t kMostBits = int64_t{1} << 23;
  int64_t limit_;
  std::vector<uint64_t> bits_;
  std::vector<size_t> touched_;
  std::unordered_set<int32_t> beyond_;
};

}  // namespace vantor::host

#endif  // VANTOR_HOST_VISITED_BLOCKS_H_
