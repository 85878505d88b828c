// The subboard list SUBBOARD.SL2 and the file-directory list FILEDIR.SL2:
// name trees with an in-memory index sorted by name, cached on disk in
// SUBBOARD.SQX and FILEDIR.SQX and rebuilt whenever the .SL2 is newer.
#ifndef VANTOR_HOST_SUBBOARD_DIRECTORY_H_
#define VANTOR_HOST_SUBBOARD_DIRECTORY_H_

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "host/bbs_records.h"
#include "platform/env.h"
#include "sharedio/shared_file.h"

namespace vantor::host {

enum DirectoryKind : uint8_t { kSubboards = 1, kFileDirectories = 2 };

// The values of a subboard header mirrored into the index entry of name.
struct MirroredHeader {
  std::string name;
  uint8_t IndexByte = 0;
  std::array<uint8_t, 4> IndexFlags{};
};

struct DirectorySlot {
  sharedio::SharedFile file;        // the .SL2 file
  // The usable entries, position p at p - 1: as many as the tree holds, at
  // most count. The .SQX holds count entries all the same, as the nodes
  // read count × 16 bytes of it.
  std::vector<IndexEntry> index;
  uint16_t count = 0;               // the tree header's record count
  // The open went through to its end: only then is there an index of the
  // tree to write (a failed open leaves the file open but unread).
  bool whole = false;
  // The .SL2 as the open found it: the model of a new .SQX, which is
  // written after the .SL2 is closed.
  platform::FileInfo listInfo;
  bool haveListInfo = false;
  // This run may not replace the .SQX (another user's): said once a run.
  bool IndexRefused = false;
  uint32_t SqxTime = 0;             // DOS packed time of the .SQX last written or read
  bool IndexChanged = false;        // the .SQX is rewritten at close
  bool IndexFromList = false;       // replaced from a list file: not in name order
  // Every mirror since the open, so that an index built again from the
  // tree carries the bases' values rather than the tree's older ones.
  std::vector<MirroredHeader> mirrored;
};

// The found cache: the record of the last subboard found.
extern DirectoryRecord FoundRecord;
extern uint8_t FoundKind;   // 0 = empty
extern uint16_t FoundPos;   // index position of the found entry

// (Re)opens a directory and prepares its index; the result is that of the
// .SL2 open. listName empty means no list file. The first call of a run
// prepares both slots and installs the exit action that closes them.
bool OpenDirectory(uint8_t kind, const std::string& listName);
void CloseDirectory(uint8_t kind);

// The directory record of the subboard matching name (exactly, by prefix
// preferring an exact length, or as a substring), or nullptr.
const DirectoryRecord* FindSubboard(const std::string& name, uint8_t kind);
// 1-based position of the index entry named name, 0 when none.
uint16_t FindIndexEntry(const std::string& name, uint8_t kind);
void UpdateSubboardIndex(const std::string& name, const SubboardHeader& header);
void LoadIndexFromList(const std::string& listName, uint8_t kind);

// Steps of OpenDirectory, visible for tests.
void BuildIndex(uint8_t kind, int32_t root);
void WriteIndexFile(uint8_t kind);
bool ReadIndexFile(uint8_t kind);

const DirectorySlot& DirectoryState(uint8_t kind);
// Closes both slots without writing anything and forgets the start-up.
void ResetDirectoryForTest();

}  // namespace vantor::host

#endif  // VANTOR_HOST_SUBBOARD_DIRECTORY_H_
