// A journal of one step that changes several files as one: the files it
// puts in place (written under a scratch name, with their size and
// checksum, and the names they are to get), every byte range of the shared
// files it changes (with the bytes before the step and after it), the
// files it removes, and how far the step has come. The units the caller
// commits together (messages) are its groups, each with the caller's
// description of what the unit is. Written whole and flushed before the
// step touches anything it names, written again (flushed) as the step
// passes its stages, and ended once the step is done, it lets the next run
// finish a step that a kill or a power cut cut short. The record format,
// the file, its writing and the writing of a stage's ranges are here; what
// the names, descriptions and stages mean, and which journal to trust, is
// the caller's.
#ifndef VANTOR_SHAREDIO_JOURNAL_H_
#define VANTOR_SHAREDIO_JOURNAL_H_

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/env.h"
#include "platform/status.h"
#include "sharedio/shared_file.h"

namespace vantor::sharedio {

// Which entry of a file system a name reached when the step began: the
// same one again later, or another (a file put at the name since, an empty
// mount point). Zero: not known.
struct JournalEntryId {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool Known() const { return device != 0 || inode != 0; }
  bool Is(const platform::FileInfo& f) const { return f.device == device && f.inode == inode; }
  static JournalEntryId Of(const platform::FileInfo& f) { return JournalEntryId{f.device, f.inode}; }
  bool operator==(const JournalEntryId&) const = default;
};

// A file that the step writes under a scratch name and then gives its name.
struct JournalPlacement {
  std::string scratch;    // empty: written under its name already
  std::string name;
  uint32_t size = 0;
  uint32_t checksum = 0;  // CRC-32 of its bytes
  bool operator==(const JournalPlacement&) const = default;
};

// One changed range of one of the caller's files: the bytes before the
// step and the bytes the step leaves there, and the stage of the step in
// which they are written.
struct JournalRange {
  uint8_t file = 0;  // the index in the caller's table of files
  uint8_t stage = 0;
  int32_t offset = 0;
  std::vector<uint8_t> before;
  std::vector<uint8_t> after;  // as long as before
  bool operator==(const JournalRange&) const = default;
};

// A file the step erases, known by the entry it was when the step began.
struct JournalRemoval {
  std::string path;
  JournalEntryId entry;
  bool operator==(const JournalRemoval&) const = default;
};

// One unit of the step.
struct JournalGroup {
  int32_t key = 0;                // the caller's name for the unit
  std::vector<uint8_t> identity;  // what the unit is, in the caller's terms
  std::vector<JournalPlacement> placements;
  std::vector<JournalRemoval> removals;  // once the ranges are in place
  bool operator==(const JournalGroup&) const = default;
};

struct JournalRecord {
  std::string owner;  // tells the caller whose journal it is
  // The last stage whose writes are durable; 0: none yet.
  uint8_t stage = 0;
  // The directory that receives the placements, as it was at the start.
  JournalEntryId directory;
  std::vector<JournalRange> ranges;  // of all groups, as the step leaves them
  std::vector<JournalGroup> groups;
  bool operator==(const JournalRecord&) const = default;
};

// Where a journal file stands: the step it belongs to, the revision of
// its latest whole record and where the next one goes.
struct JournalPosition {
  uint64_t step = 0;
  uint32_t revision = 0;
  int64_t next = 0;
};

// The bytes of one record of a step: a length and a checksum over the
// rest, so that a record cut short or damaged is told from a whole one.
std::vector<uint8_t> EncodeJournal(const JournalRecord& record, uint64_t step, uint32_t revision);

enum class JournalState {
  kWhole,        // a step is under way: *record tells it
  kNone,         // no whole record at the start (ended, never written, torn)
  kOtherFormat,  // a record of another format: not this program's to read
};
// The step a journal file's bytes hold: the record at the start and the
// latest whole revision of the same step written after it (a revision
// that was cut short leaves the one before it in force).
JournalState DecodeJournalFile(const std::vector<uint8_t>& file, JournalRecord* record,
                               JournalPosition* position);

// kFileNotFound when there is none; kOk with *bytes holding the file (at
// most as much as any journal can be).
Status ReadJournalFile(const std::string& path, std::vector<uint8_t>* bytes);

// The journal file of a run. Created at the first step (exclusively, for
// this user alone, its directory flushed once) and kept open: each step
// writes its record over the start of the file, and its end marks the file
// as holding none. Closed at the end of the run, it is removed unless a
// step is still under way.
class JournalFile {
 public:
  explicit JournalFile(std::string path = "") : path_(std::move(path)) {}
  ~JournalFile();
  JournalFile(const JournalFile&) = delete;
  JournalFile& operator=(const JournalFile&) = delete;

  const std::string& path() const { return path_; }
  bool UnderWay() const { return under_way_; }

  // A new step: its record at the start of the file, flushed (CommitData).
  // On failure no step is under way, and whatever of the record reached
  // the file is removed: KnownAbsent() then tells whether the file is
  // durably gone (its removal and its directory flushed). Until it is, a
  // whole record may still be on the disk, and nothing it would name may
  // go.
  Status Begin(const JournalRecord& record);
  bool KnownAbsent() const { return known_absent_; }
  // The step's record again, changed: written after the last one, so that
  // a write cut short leaves the last one whole, and flushed.
  Status Amend(const JournalRecord& record);
  // Takes up the step a journal file left (see DecodeJournalFile), to
  // amend or end it: the file is opened again, and must still be the entry
  // that was looked at (expected).
  Status Resume(const JournalPosition& position, const platform::FileInfo& expected);
  // The step is done: the file holds no step, flushed. When that cannot be
  // written, the file is removed (and its directory flushed), so that no
  // file says a step is under way.
  Status End();
  // Closes the file; removes it unless a step is under way.
  void Close();

 private:
  Status Put(const std::vector<uint8_t>& bytes, int64_t at);

  std::string path_;
  platform::Handle handle_ = platform::kNoHandle;
  bool under_way_ = false;
  bool directory_flushed_ = false;
  bool known_absent_ = false;
  JournalPosition position_;
};

// The step's bytes, for the finish of a step that was cut short: at each
// byte a range names, its value before the step and the value the step
// leaves. files indexes as JournalRange::file does.
class StepImage {
 public:
  StepImage() = default;
  explicit StepImage(const JournalRecord& record);
  // Whether the step changes any of the size bytes at offset of the file;
  // then *before and *after are the field's two values, each byte that the
  // step leaves alone the same in both.
  bool Field(uint8_t file, int64_t offset, int size, std::vector<uint8_t>* before,
             std::vector<uint8_t>* after) const;
  // The same for a little-endian 32-bit field.
  bool FieldI32(uint8_t file, int64_t offset, int32_t* before, int32_t* after) const;

 private:
  // Per file: offset -> (before, after).
  std::vector<std::map<int64_t, std::pair<uint8_t, uint8_t>>> bytes_;
};

// Whether each run of changed bytes of every range holds, whole, either
// the bytes before the step or those it leaves: then no other party has
// changed a byte the step changes since, and the step may be finished
// from its own bytes. A range beyond the end of its file does not.
bool RangesHoldTheStepsBytes(const JournalRecord& record, const std::vector<FileHandle*>& files);

// Completes the step's own writes that a stop cut in the middle of a
// field (a disk that filled up, a power cut inside a transfer): a run of
// changed bytes that holds, byte by byte, the bytes before the step or
// those it leaves, but not one or the other whole, gets the bytes the step
// leaves; each file written is flushed. A run with a byte of neither was
// written by someone else, and stays. The status of the first flush that
// failed.
Status CompleteTornRuns(const JournalRecord& record, const std::vector<FileHandle*>& files);

// Writes the after bytes of the ranges of one stage, each range in one
// transfer, in the order the record holds them, and flushes every file
// written (CommitData). The status of the first flush that failed; a
// transfer that fails for good stops the program, as every shared-file
// transfer does.
Status ApplyStage(const JournalRecord& record, uint8_t stage, const std::vector<FileHandle*>& files);

}  // namespace vantor::sharedio

#endif  // VANTOR_SHAREDIO_JOURNAL_H_
