// USER.SL2 and ALIAS.SL2, and the name searches of aliases and of the
// members of the CurrentBase.
#ifndef VANTOR_HOST_USER_FILES_H_
#define VANTOR_HOST_USER_FILES_H_

#include <array>
#include <cstdint>
#include <string>

#include "host/bbs_records.h"
#include "sharedio/shared_file.h"

namespace vantor::host {

inline constexpr int32_t kAliasHeaderAt = 12;

extern sharedio::SharedFile UserFile;
extern sharedio::SharedFile AliasFile;
// The 256 bytes at offset 12 of ALIAS.SL2 (the first four: the tree root),
// as far as the file holds them; zero beyond.
extern std::array<uint8_t, 256> AliasHeader;

// Start-up: both files closed, and an exit action that closes them at the
// end of the program.
void InitUserFiles();
// The result of the USER.SL2 open; ALIAS.SL2 is opened only after it.
bool OpenUserFiles();
void CloseUserFiles();

// recNo is the matching record, 0 when the name is not in the tree or
// ALIAS.SL2 is not open.
void FindAlias(const std::string& alias, AliasRecord* rec, int32_t* recNo);
void ReadAlias(AliasRecord* rec, int32_t recNo);

// On the member file of the CurrentBase; a closed member file finds no one.
void FindMember(const std::string& name, MemberRecord* rec, int32_t* recNo);
// Record numbers of 0 or less (or beyond the file) do nothing.
void ReadMember(MemberRecord* rec, int32_t recNo);
void WriteMember(const MemberRecord& rec, int32_t recNo);

}  // namespace vantor::host

#endif  // VANTOR_HOST_USER_FILES_H_
