/*
 * Translates between the flat Journal that tests fill in and the nested sharedio::JournalRecord
 * that is stored. RecordOf always builds one group with one placement, and EncodeJournal
 * serialises the result. DecodeJournal goes the other way, flattening only the first group,
 * placement and removal, and hands over the full record on request.
 */
#include "testing/exporter/journal_fixture.h"

#include <algorithm>

#include "util/coding.h"
#include "util/crc32.h"

namespace vantor::exporter::testing {

sharedio::JournalRecord RecordOf(const Journal& j) {
  sharedio::JournalRecord record;
  record.owner = j.baseName;
  record.stage = j.stage;
  record.directory = j.directory;
  sharedio::JournalGroup g;
  g.key = j.msgNumber;
  host::RemovedMessage removed;
  removed.record = j.record;
  // A header of any other size is ignored and replaced by one carrying just the message number at
  // offset 1. It therefore decodes back as a full-size header, not as what the test supplied.
  if (j.header.size() == host::MessageHeader::kSize) {
    std::copy(j.header.begin(), j.header.end(), removed.header.bytes.begin());
  } else {
    util::EncodeI32(removed.header.data() + 1, j.msgNumber);
  }
  g.identity = removed.Encode();
  g.placements.push_back(sharedio::JournalPlacement{j.scratch, j.netmail, j.size, j.checksum});
  for (const JournalEntry& e : j.entries) {
    record.ranges.push_back(sharedio::JournalRange{static_cast<uint8_t>(e.file), e.stage, e.offset, e.before, e.after});
  }
  // An empty attachment name means no removal at all, whereas the placement above is added even if
  // its names are empty.
  if (!j.attachment.empty()) g.removals.push_back(sharedio::JournalRemoval{j.attachment, j.attachment_entry});
  record.groups.push_back(std::move(g));
  return record;
}

std::vector<uint8_t> EncodeJournal(const Journal& j) { return sharedio::EncodeJournal(RecordOf(j), 1, 0); }

bool DecodeJournal(const std::vector<uint8_t>& bytes, Journal* j, sharedio::JournalRecord* whole) {
  sharedio::JournalRecord record;
  sharedio::JournalPosition position;
  // A journal that is not whole, or has no group, leaves both *j and *whole untouched.
  if (sharedio::DecodeJournalFile(bytes, &record, &position) != sharedio::JournalState::kWhole ||
      record.groups.empty()) {
    return false;
  }
  const sharedio::JournalGroup& g = record.groups.front();
  *j = Journal{};
  j->msgNumber = g.key;
  j->baseName = record.owner;
  j->stage = record.stage;
  j->directory = record.directory;
  if (!g.placements.empty()) {
    j->scratch = g.placements.front().scratch;
    j->netmail = g.placements.front().name;
    j->size = g.placements.front().size;
    j->checksum = g.placements.front().checksum;
  }
  if (!g.removals.empty()) {
    j->attachment = g.removals.front().path;
    j->attachment_entry = g.removals.front().entry;
  }
  host::RemovedMessage removed;
  // An identity that does not decode is no failure: record and header keep their defaults and the
  // answer is still true.
  if (host::RemovedMessage::Decode(g.identity, &removed)) {
    j->record = removed.record;
    j->header.assign(removed.header.bytes.begin(), removed.header.bytes.end());
  }
  for (const sharedio::JournalRange& r : record.ranges) {
    j->entries.push_back(JournalEntry{static_cast<BaseFile>(r.file), r.stage, r.offset, r.before, r.after});
  }
  // The move must come last, because g and the loop above refer into record.
  if (whole != nullptr) *whole = std::move(record);
  return true;
}

// Sets size and checksum together so they describe the same bytes; call it before encoding the
// journal.
void SetNetmailBytes(Journal* j, const std::string& bytes) {
  j->size = static_cast<uint32_t>(bytes.size());
  j->checksum = util::Crc32(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

}  // namespace vantor::exporter::testing
