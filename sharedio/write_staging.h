// Staged writes: while a step is staged, every write to a shared file stays
// in memory and every read of that file sees it. The step then learns, per
// file, which bytes it would change and what they hold now, so that it can
// record both before any of them reaches the disk.
#ifndef VANTOR_SHAREDIO_WRITE_STAGING_H_
#define VANTOR_SHAREDIO_WRITE_STAGING_H_

#include <cstdint>
#include <string>
#include <vector>

#include "sharedio/shared_file.h"

namespace vantor::sharedio {

// One changed range of one file.
struct StagedChange {
  FileHandle* file = nullptr;
  int32_t offset = 0;
  std::vector<uint8_t> before;  // what the file holds now
  std::vector<uint8_t> after;   // what the staged writes make of it
};

void BeginStaging();
bool StagingActive();
// Ends staging and answers the ranges whose bytes the staged writes
// change, in file order within each file, read from the files now. Bytes
// written again with the value they have are no change. Nothing reaches
// the files.
std::vector<StagedChange> EndStaging();
// Ends staging and forgets what it kept.
void DiscardStaging();
// For a step of several units (groups): the ranges that the writes staged
// since the last take change, against the files as the earlier groups'
// writes leave them; staging goes on, and the next writes form the next
// group. Every read still sees every staged write.
std::vector<StagedChange> TakeStagedGroup();

// The hooks of the transfers; true when the write was kept.
bool StageWrite(FileHandle& file, const void* buffer, int32_t offset, uint16_t count);
void OverlayStaged(const FileHandle& file, void* buffer, int32_t offset, uint16_t count);

}  // namespace vantor::sharedio

#endif  // VANTOR_SHAREDIO_WRITE_STAGING_H_
