// The exporter's own journal: what one message's step is about to do (its
// netmail's names, every byte range of the BBS files that the deletion
// changes, with the bytes before and after, and the attached file to
// erase), so that a run killed in the middle of the step can be finished by
// the next run. It lives beside the "MAIL" base, so any run finds it, and
// exists only while a step is under way. The BBS never reads it.
#ifndef VANTOR_EXPORTER_EXPORT_JOURNAL_H_
#define VANTOR_EXPORTER_EXPORT_JOURNAL_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/env.h"
#include "platform/status.h"

namespace vantor::exporter {

inline constexpr char kJournalName[] = "VANTOR.JNL";

// The files of a base that a step changes.
enum class BaseFile : uint8_t { kHeader = 0, kText = 1, kMember = 2 };

struct JournalEntry {
  BaseFile file = BaseFile::kHeader;
  int32_t offset = 0;
  std::vector<uint8_t> before;
  std::vector<uint8_t> after;  // as long as before
};

struct Journal {
  int32_t msgNumber = 0;
  std::string baseName;     // the header file's name, to tell the base
  std::string scratch;      // host path of the netmail's scratch file; empty: none
  std::string netmail;      // host path of the name it is meant to get
  std::string attachment;   // host path of the file to erase; empty: none
  std::vector<JournalEntry> entries;
};

// The bytes of a journal: a length and a checksum over the rest, so that a
// journal cut short or damaged is told from a whole one.
std::vector<uint8_t> EncodeJournal(const Journal& j);
// False for anything that is not a whole journal of this format.
bool DecodeJournal(const std::vector<uint8_t>& bytes, Journal* j);

// The journal's path beside the base whose header file is headerPath.
std::string JournalPathFor(const std::string& headerPath);

// The journal file of a run. It is created at the first step and stays
// open; each step writes its journal over the last one, and its end marks
// the file as holding none, by its first bytes. A file created and removed
// for each step would cost a block freed, and on a disk mounted with
// discard a discard, in every step. Closed at the end of the run, it is
// removed, unless a step is still under way (its journal is then for the
// next run).
class JournalFile {
 public:
  explicit JournalFile(std::string path = "") : path_(std::move(path)) {}
  ~JournalFile();
  JournalFile(const JournalFile&) = delete;
  JournalFile& operator=(const JournalFile&) = delete;

  const std::string& path() const { return path_; }
  bool UnderWay() const { return under_way_; }
  // The step's journal, whole; with sync, flushed to the disk. On failure
  // the file holds no journal.
  Status Begin(const Journal& j, bool sync);
  // The step is done (or abandoned): the file holds no journal.
  void End();
  // Closes the file, and removes it unless a step is under way.
  void Close();

 private:
  std::string path_;
  platform::Handle handle_ = platform::kNoHandle;
  bool under_way_ = false;
};
// kFileNotFound when there is none; kOk with *bytes holding the file.
Status ReadJournalFile(const std::string& path, std::vector<uint8_t>* bytes);

}  // namespace vantor::exporter

#endif  // VANTOR_EXPORTER_EXPORT_JOURNAL_H_
