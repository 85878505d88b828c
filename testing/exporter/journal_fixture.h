// A journal of one message, as tests write one beside a base and read the
// one a run left: the netmail's names (and its size and checksum), the
// base's ranges and the attached file, what the message is, in the
// exporter's terms.
#ifndef VANTOR_TESTING_EXPORTER_JOURNAL_FIXTURE_H_
#define VANTOR_TESTING_EXPORTER_JOURNAL_FIXTURE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "exporter/export_journal.h"
#include "host/removal_stages.h"
#include "sharedio/journal.h"

namespace vantor::exporter::testing {

struct JournalEntry {
  BaseFile file = BaseFile::kHeader;
  uint8_t stage = host::kRelinkStage;
  int32_t offset = 0;
  std::vector<uint8_t> before;
  std::vector<uint8_t> after;
};

struct Journal {
  int32_t msgNumber = 0;
  std::string baseName;    // the header file's name
  std::string scratch;     // host path; empty: written under its number
  std::string netmail;     // host path of its number's name
  uint32_t size = 0;       // of the netmail, and its CRC-32
  uint32_t checksum = 0;
  std::string attachment;  // host path; empty: none
  sharedio::JournalEntryId attachment_entry;
  std::vector<JournalEntry> entries;
  // How far the step came (removal_stages.h), the netmail directory it
  // wrote into, and the message's record and header as the step found
  // them (empty: a header of msgNumber alone).
  uint8_t stage = 0;
  sharedio::JournalEntryId directory;
  int32_t record = 1;
  std::string header;
};

sharedio::JournalRecord RecordOf(const Journal& j);
// A whole journal file of a step of that one message.
std::vector<uint8_t> EncodeJournal(const Journal& j);
// The step a journal file holds, if whole: its first message (*j), and all
// of it (*record).
bool DecodeJournal(const std::vector<uint8_t>& bytes, Journal* j, sharedio::JournalRecord* record = nullptr);
// The size and CRC-32 of a file's bytes, as a journal records them.
void SetNetmailBytes(Journal* j, const std::string& bytes);

}  // namespace vantor::exporter::testing

#endif  // VANTOR_TESTING_EXPORTER_JOURNAL_FIXTURE_H_
