// A journal of one step that changes several files as one: the files it
// puts in place (written under a scratch name, with their size and
// checksum, and the names they are to get), every byte range of the shared
// files it changes (with the bytes before and after), and the files it
// removes, grouped by the units the caller commits together (messages).
// Written whole and flushed before the step touches anything it names, and
// ended (flushed) once the step is done, it lets the next run finish a step
// that a kill or a power cut cut short. The record format, the file, its
// writing and the replay of the ranges are here; what the names mean, and
// which journal to trust, is the caller's.
#ifndef VANTOR_SHAREDIO_JOURNAL_H_
#define VANTOR_SHAREDIO_JOURNAL_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/env.h"
#include "platform/status.h"
#include "sharedio/shared_file.h"

namespace vantor::sharedio {

// A file that the step writes under a scratch name and then gives its name.
struct JournalPlacement {
  std::string scratch;    // empty: written under its name already
  std::string name;
  uint32_t size = 0;
  uint32_t checksum = 0;  // CRC-32 of its bytes
  bool operator==(const JournalPlacement&) const = default;
};

// One changed range of one of the caller's files.
struct JournalRange {
  uint8_t file = 0;  // the index in the caller's table of files
  int32_t offset = 0;
  std::vector<uint8_t> before;
  std::vector<uint8_t> after;  // as long as before
  bool operator==(const JournalRange&) const = default;
};

// What one unit of the step does. Its ranges come after those of the
// groups before it: their before bytes are what the earlier groups leave.
struct JournalGroup {
  int32_t key = 0;  // the caller's name for the unit
  std::vector<JournalPlacement> placements;
  std::vector<JournalRange> ranges;
  std::vector<std::string> removals;  // once its ranges are in place
  bool operator==(const JournalGroup&) const = default;
};

struct JournalRecord {
  std::string owner;  // tells the caller whose journal it is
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
  // On failure no step is under way.
  Status Begin(const JournalRecord& record);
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
  JournalPosition position_;
};

// Replay. files is the caller's table (JournalRange::file indexes it).
//
// For each group, how many of its ranges hold bytes that no point of the
// step could have left there: at each byte, the step's bytes from before
// any group changed it, or after one of the groups that change it. A range
// beyond the end of its file counts too. A group with 0 can be replayed;
// any other was worked on by a node since.
std::vector<int> ForeignRanges(const JournalRecord& record, const std::vector<FileHandle*>& files);
// Writes the after bytes of the groups taken (take[i] for group i), in
// their order, each stretch of changed bytes once, and flushes every file
// written. The status of the first flush that failed; a transfer that
// fails for good stops the program, as every shared-file transfer does.
Status ApplyGroups(const JournalRecord& record, const std::vector<bool>& take,
                   const std::vector<FileHandle*>& files);

}  // namespace vantor::sharedio

#endif  // VANTOR_SHAREDIO_JOURNAL_H_
