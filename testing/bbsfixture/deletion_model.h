// A model of what deleting a message does to the bytes of a message base,
// worked from the deletion rules on the files' own bytes, for tests that
// compare every byte of a base after a deletion with what it must be.
#ifndef VANTOR_TESTING_BBSFIXTURE_DELETION_MODEL_H_
#define VANTOR_TESTING_BBSFIXTURE_DELETION_MODEL_H_

#include <cstdint>
#include <string>

#include "testing/bbsfixture/formats.h"
#include "testing/bbsfixture/test_reader.h"

namespace vantor::bbsfixture::testing {

// What a deletion does besides the bytes of the base files.
struct DeletionOutcome {
  bool found = false;
  std::string erased;   // AttachName of the file erased from AttachDir
  int error_lines = 0;  // lines on standard error
};

class DeletionModel {
 public:
  // The three base files of a subboard and ALIAS.SL2 (without it no alias
  // is found).
  Image hdr, msg, mbr, alias;
  bool have_alias = false;
  // A deletion that leaves out one of its steps, for the checker's tests:
  // the mailbox relinked around the message, the header record freed, the
  // recipient's member record updated, the message count lowered.
  enum class Flaw { kNone, kSkipMailbox, kSkipFree, kSkipMember, kSkipCount };
  Flaw flaw = Flaw::kNone;

  DeletionOutcome Delete(int32_t n);

 private:
  std::string Record(const Image& f, int32_t r) const {
    return f.bytes.substr(f.Off(r), f.record_size);
  }
  void PutRecord(Image& f, int32_t r, const std::string& bytes) {
    f.bytes.replace(f.Off(r), bytes.size(), bytes);
  }
  // The header with that key (kind 0 MsgNumber, 1 ThreadKey) into *w.
  int32_t Find(int kind, int32_t key, std::string* w) const {
    if (key <= 0) return 0;  // a sound base has no other keys
    const int32_t r = FindRecord(hdr, kind, key);
    if (r != 0) *w = Record(hdr, r);
    return r;
  }
  void Unlink(int kind, int32_t key) {
    const int link = kind == 0 ? fmt::kNumberHashNext : fmt::kThreadHashNext;
    const int64_t head = fmt::kBucketTables + kind * fmt::kBucketTableSize + 4 * (key % 1024);
    int32_t r = hdr.I32(head), prev = 0;
    for (int32_t steps = 0; r != 0 && steps < hdr.count; ++steps) {
      if (hdr.RecI32(r, kind == 0 ? fmt::kMsgNumber : fmt::kThreadKey) == key) {
        if (prev == 0)
          hdr.SetI32(head, hdr.RecI32(r, link));
        else
          hdr.SetRecI32(prev, link, hdr.RecI32(r, link));
        return;
      }
      prev = r;
      r = hdr.RecI32(r, link);
    }
  }
  static void FreeRecord(Image& f, int32_t r) {
    const int32_t old = f.I32(fmt::kFreeHead);
    f.SetI32(fmt::kFreeHead, r);
    f.P(f.Off(r))[0] = fmt::kFreeStatus;
    f.SetRecI32(r, fmt::kFreeLink, old);
  }
};

}  // namespace vantor::bbsfixture::testing

#endif  // VANTOR_TESTING_BBSFIXTURE_DELETION_MODEL_H_
