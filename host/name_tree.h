// The name trees stored in the records of ALIAS.SL2, the .MBR files and the
// directory files: every record carries a left and a right child link, and
// the root's record number is the i32 at offset 12 of the file.
#ifndef VANTOR_HOST_NAME_TREE_H_
#define VANTOR_HOST_NAME_TREE_H_

#include <cstdint>
#include <span>
#include <string>

#include "sharedio/shared_file.h"

namespace vantor::host {

inline constexpr int32_t kTreeHeaderAt = 12;

// Outcomes of a TreeCompare, and of a search.
enum TreeOutcome : uint8_t { kGoLeft = 0, kTreeFound = 1, kGoRight = 2 };

// Compares the name of a key record with the name of a record read from
// the file. Both buffers hold at least the bytes of the compared field.
using TreeCompare = uint8_t (*)(const uint8_t* key, const uint8_t* record);

// Byte-string order: a shorter string that begins the other sorts first.
int CompareNames(const std::string& a, const std::string& b);

uint8_t CompareMemberName(const uint8_t* key, const uint8_t* record);
uint8_t CompareAliasName(const uint8_t* key, const uint8_t* record);

// Walks the tree of file from its root as compare directs. On kTreeFound,
// found is the matching record and key receives its bytes; otherwise found
// and parent are the last record visited and outcome the side a new name
// would go (kGoLeft also for an empty tree). A link to no record of the
// file ends the walk as a missing child does, and no walk takes more steps
// than the file has records, so a damaged tree cannot make it run away.
void TreeSearch(sharedio::SharedFile& file, std::span<uint8_t> key,
                TreeCompare compare, int32_t* found, int32_t* parent,
                uint8_t* outcome);

}  // namespace vantor::host

#endif  // VANTOR_HOST_NAME_TREE_H_
