// Damage helpers: each breaks one structure of a written installation on
// disk, the way a crash or a faulty program could.
#include <set>
#include <string>

#include "testing/bbsfixture/bbs_fixture.h"
#include "testing/bbsfixture/file_io.h"
#include "testing/bbsfixture/formats.h"
#include "util/coding.h"

namespace vantor::bbsfixture {

using util::DecodeI32;
using util::DecodeU16;

namespace {

// Built with an explicit length of four, so zero bytes in the encoded value stay part of the
// string and get written too.
std::string I32Bytes(int32_t v) {
  std::string b(4, '\0');
  util::EncodeI32(reinterpret_cast<uint8_t*>(&b[0]), v);
  return b;
}

// An offset that does not leave four bytes inside the file reads as 0. The chain walks below take
// 0 as the end of a chain, so a link cut off by a short file ends the walk instead of reading past
// the buffer.
int32_t I32At(const std::string& file, int64_t offset) {
  if (offset < 0 || offset + 4 > static_cast<int64_t>(file.size())) return 0;
  return DecodeI32(reinterpret_cast<const uint8_t*>(file.data()) + offset);
}

// Geometry of a shared file from its own header.
struct Geometry {
  int32_t record_size = 0;
  int32_t data_start = 0;
  int32_t count = 0;
  // Records count from 1, so record 1 starts at data_start itself. With data_start 100 and
  // record_size 200, record 3 lies at 100 + 2 * 200 = 500. The product is widened to 64 bits
  // before it can overflow.
  int64_t Offset(int32_t rec) const {
    return data_start + static_cast<int64_t>(rec - 1) * record_size;
  }
};

bool ReadGeometry(const std::string& file, Geometry* g) {
  if (file.size() < 12) return false;
  g->record_size =
      DecodeU16(reinterpret_cast<const uint8_t*>(file.data()) + fmt::kRecordSize);
  g->data_start = I32At(file, fmt::kDataStart);
  // A zero record size would divide by zero below, and a start beyond the end of the file would
  // give a negative count.
  if (g->record_size == 0 || g->data_start < 12 ||
      g->data_start > static_cast<int64_t>(file.size()))
    return false;
  // The count comes from the file's size, not from a stored counter, and a partial record at the
  // end is dropped: 1050 bytes with a start of 100 and records of 300 give 950 / 300 = 3.
  g->count = static_cast<int32_t>((static_cast<int64_t>(file.size()) -
                                   g->data_start) / g->record_size);
  return true;
}

}  // namespace

// The common end of the patch and field helpers. Testing for the file first keeps a missing file
// (kFileNotFound) apart from a write that failed (kAccessDenied).
Status BbsBuilder::PatchBytes(FileKind kind, const std::string& subboard,
                              int64_t offset, const std::string& bytes) {
  std::string path = HostPath(kind, subboard);
  if (path.empty() || !platform::Exists(path))
    return Fail(kFileNotFound, "no such file to damage");
  if (!PatchFileBytes(path, offset, bytes))
    return Fail(kAccessDenied, "cannot patch " + path);
  return kOk;
}

Status BbsBuilder::PatchI32(FileKind kind, const std::string& subboard,
                            int64_t offset, int32_t value) {
  return PatchBytes(kind, subboard, offset, I32Bytes(value));
}

Status BbsBuilder::PatchU16(FileKind kind, const std::string& subboard,
                            int64_t offset, uint16_t value) {
  std::string b(2, '\0');
  util::EncodeU16(reinterpret_cast<uint8_t*>(&b[0]), value);
  return PatchBytes(kind, subboard, offset, b);
}

Status BbsBuilder::PatchU8(FileKind kind, const std::string& subboard,
                           int64_t offset, uint8_t value) {
  // The count-and-character constructor keeps a value of 0 as one real byte.
  return PatchBytes(kind, subboard, offset,
                    std::string(1, static_cast<char>(value)));
}

Status BbsBuilder::Truncate(FileKind kind, const std::string& subboard,
                            int64_t size) {
  std::string path = HostPath(kind, subboard);
  if (path.empty() || !platform::Exists(path))
    return Fail(kFileNotFound, "no such file to damage");
  if (!TruncateFile(path, size))
    return Fail(kAccessDenied, "cannot change the size of " + path);
  return kOk;
}

// Walks each bucket of one hash table in a copy of the file, remembers the longest chain, then
// patches a single link on disk. If the longest chain is 7, 3, 9, record 9's link is set to 7.
Status BbsBuilder::MakeBucketLoop(const std::string& subboard, KeyKind kind) {
  std::string file;
  if (!platform::ReadBytes(HostPath(FileKind::kHdr, subboard), &file))
    return Fail(kFileNotFound, "no .HDR for " + subboard);
  Geometry g;
  if (!ReadGeometry(file, &g)) return Fail(kInvalidFunction, "bad .HDR header");
  const int link = kind == KeyKind::kByNumber ? fmt::kNumberHashNext
                                              : fmt::kThreadHashNext;
  // The two tables lie one after the other, and the KeyKind value is the index: 0 for numbers, 1
  // for threads.
  const int64_t table =
      fmt::kBucketTables + static_cast<int>(kind) * fmt::kBucketTableSize;
  int32_t best_head = 0, best_last = 0, best_len = 0;
  for (int b = 0; b < fmt::kBucketCount; ++b) {
    int32_t head = I32At(file, table + 4 * b);
    int32_t r = head, last = 0, len = 0;
    std::set<int32_t> seen;
    // The range check stops at a link of 0 or one outside the file; the set stops at a record
    // already visited, so a base that already holds a loop still ends the walk.
    while (r > 0 && r <= g.count && seen.insert(r).second) {
      last = r;
      ++len;
      r = I32At(file, g.Offset(r) + link);
    }
    // Strictly greater, so among chains of equal length the lowest bucket is taken, and empty
    // buckets never count.
    if (len > best_len) {
      best_len = len;
      best_head = head;
      best_last = last;
    }
  }
  if (best_len == 0) return Fail(kInvalidFunction, "every bucket is empty");
  return PatchI32(FileKind::kHdr, subboard, g.Offset(best_last) + link,
                  best_head);
}

Status BbsBuilder::MakeTextChainLoop(const std::string& subboard,
                                     int32_t number) {
  std::vector<int32_t> chain = TextBlocksOf(subboard, number);
  if (chain.empty()) return Fail(kInvalidFunction, "the message has no text");
  return SetTextBlockNext(subboard, chain.back(), chain.front());
}

Status BbsBuilder::MakeNameTreeLoop(FileKind kind, const std::string& subboard) {
  std::string file;
  if (!platform::ReadBytes(HostPath(kind, subboard), &file))
    return Fail(kFileNotFound, "no such tree file");
  Geometry g;
  if (!ReadGeometry(file, &g)) return Fail(kInvalidFunction, "bad header");
  int32_t root = I32At(file, fmt::kTreeRoot);
  if (root <= 0 || root > g.count)
    return Fail(kInvalidFunction, "the tree is empty");
  // Down the tree to a leaf, bounded by the record count.
  int32_t cur = root;
  // Prefers the left child and takes the right one only where left is 0. The step limit ends the
  // descent even in a tree that is already looped.
  for (int32_t steps = 0; steps < g.count; ++steps) {
    int32_t l = I32At(file, g.Offset(cur) + fmt::kLeftChild);
    int32_t r = I32At(file, g.Offset(cur) + fmt::kRightChild);
    int32_t next = l != 0 ? l : r;
    if (next <= 0 || next > g.count) break;
    cur = next;
  }
  // Both children point to the root, so a search that arrives here comes back to the root
  // whichever way it turns. A tree of one record becomes its own child on both sides.
  if (Status s = PatchI32(kind, subboard, g.Offset(cur) + fmt::kLeftChild, root))
    return s;
  return PatchI32(kind, subboard, g.Offset(cur) + fmt::kRightChild, root);
}

Status BbsBuilder::MakeSubboardListLoop(const std::string& subboard) {
  std::string file;
  if (!platform::ReadBytes(HostPath(FileKind::kHdr, subboard), &file))
    return Fail(kFileNotFound, "no .HDR for " + subboard);
  // These are message numbers, not record numbers; SetHeaderField translates the last one into its
  // header record.
  int32_t first = I32At(file, fmt::kSubboardHeader + fmt::kFirstMsg);
  int32_t last = I32At(file, fmt::kSubboardHeader + fmt::kLastMsg);
  if (first == 0 || last == 0)
    return Fail(kInvalidFunction, "the subboard list is empty");
  if (Status s = SetHeaderField(subboard, last, fmt::kNextNumber, first))
    return s;
  // The hint holds a record number where the link before it holds a message number, so it is set
  // to the first message's record to agree with the new link.
  return SetHeaderField(subboard, last, fmt::kNextNumberHint,
                        HeaderRecordOf(subboard, first));
}

Status BbsBuilder::MakeFreeChainLoop(FileKind kind,
                                     const std::string& subboard) {
  std::string file;
  if (!platform::ReadBytes(HostPath(kind, subboard), &file))
    return Fail(kFileNotFound, "no such file");
  Geometry g;
  if (!ReadGeometry(file, &g)) return Fail(kInvalidFunction, "bad header");
  int32_t head = I32At(file, fmt::kFreeHead);
  int32_t r = head, last = 0;
  std::set<int32_t> seen;
  // Same bounded walk as for the buckets; last stays 0 when the head is 0 or out of range, which
  // is reported as an empty chain.
  while (r > 0 && r <= g.count && seen.insert(r).second) {
    last = r;
    r = I32At(file, g.Offset(r) + fmt::kFreeLink);
  }
  if (last == 0) return Fail(kInvalidFunction, "the free chain is empty");
  return PatchI32(kind, subboard, g.Offset(last) + fmt::kFreeLink, head);
}

// The loop helpers read the geometry from the file on disk, so call them before changing this
// field: afterwards they compute other offsets, or refuse the file when the size is 0.
Status BbsBuilder::SetRecordSize(FileKind kind, const std::string& subboard,
                                 uint16_t size) {
  return PatchU16(kind, subboard, fmt::kRecordSize, size);
}

// A start below 12 or past the end of the file makes the loop helpers that read the geometry
// return kInvalidFunction.
Status BbsBuilder::SetDataStart(FileKind kind, const std::string& subboard,
                                int32_t start) {
  return PatchI32(kind, subboard, fmt::kDataStart, start);
}

Status BbsBuilder::SetFreeHead(FileKind kind, const std::string& subboard,
                               int32_t head) {
  return PatchI32(kind, subboard, fmt::kFreeHead, head);
}

Status BbsBuilder::SetTreeRoot(FileKind kind, const std::string& subboard,
                               int32_t root) {
  return PatchI32(kind, subboard, fmt::kTreeRoot, root);
}

Status BbsBuilder::SetSubboardCount(int32_t count) {
  return PatchI32(FileKind::kSubboardList, "", fmt::kTreeCount, count);
}

// Only the bucket index is checked, as a wrong one would hit bytes outside this table. The record
// may be any value, including one the file does not have.
Status BbsBuilder::SetBucketHead(const std::string& subboard, KeyKind kind,
                                 int bucket, int32_t record) {
  if (bucket < 0 || bucket >= fmt::kBucketCount)
    return Fail(kInvalidFunction, "no such bucket");
  return PatchI32(FileKind::kHdr, subboard,
                  fmt::kBucketTables +
                      static_cast<int>(kind) * fmt::kBucketTableSize +
                      4 * bucket,
                  record);
}

Status BbsBuilder::SetHeaderField(const std::string& subboard, int32_t number,
                                  int offset, int32_t value) {
  int32_t rec = HeaderRecordOf(subboard, number);
  if (rec == 0) return Fail(kInvalidFunction, "no such message");
  // All four bytes must lie inside this record, or the patch would spill into the next one.
  if (offset < 0 || offset + 4 > fmt::kHdrRecordSize)
    return Fail(kInvalidFunction, "offset outside the header");
  return PatchI32(FileKind::kHdr, subboard,
                  RecordOffset(FileKind::kHdr, subboard, rec) + offset, value);
}

Status BbsBuilder::SetSubboardHeaderField(const std::string& subboard,
                                          int offset, int32_t value) {
  if (offset < 0 || offset + 4 > fmt::kSubboardHeaderSize)
    return Fail(kInvalidFunction, "offset outside the subboard header");
  return PatchI32(FileKind::kHdr, subboard, fmt::kSubboardHeader + offset,
                  value);
}

// block is a record number in the .MSG file, counted from 1; next is written unchecked, so it can
// point anywhere.
Status BbsBuilder::SetTextBlockNext(const std::string& subboard, int32_t block,
                                    int32_t next) {
  int64_t off = RecordOffset(FileKind::kMsg, subboard, block);
  if (off < 0 || block <= 0) return Fail(kInvalidFunction, "no such block");
  return PatchI32(FileKind::kMsg, subboard, off + fmt::kBlockNext, next);
}

Status BbsBuilder::SetConfigVersion(int16_t version) {
  // The cast keeps the bit pattern, so a version of -1 is stored as 0xFFFF.
  return PatchU16(FileKind::kConfig, "", fmt::kVersion,
                  static_cast<uint16_t>(version));
}

Status BbsBuilder::SetConfigSize(int64_t size) {
  return Truncate(FileKind::kConfig, "", size);
}

}  // namespace vantor::bbsfixture
