#include "host/user_files.h"

#include <algorithm>

#include "host/host_config.h"
#include "host/message_base.h"
#include "host/name_tree.h"
#include "host/record_io.h"
#include "platform/env.h"
#include "platform/exit_actions.h"
#include "platform/status.h"
#include "util/text.h"

namespace vantor::host {

sharedio::SharedFile UserFile;
sharedio::SharedFile AliasFile;
std::array<uint8_t, 256> AliasHeader{};

void InitUserFiles() {
  sharedio::InitSharedFile(UserFile);
  sharedio::InitSharedFile(AliasFile);
  platform::InstallExitAction([] {
    if (UserFile.IsOpen) CloseUserFiles();
  });
}

bool OpenUserFiles() {
  // Files are closed before they are opened again, so that no held lock
  // level is dropped unwritten.
  CloseUserFiles();
  sharedio::AssignFile(UserFile, DataPath() + "USER.SL2");
  if (!sharedio::OpenShared(UserFile)) return false;
  sharedio::AssignFile(AliasFile, DataPath() + "ALIAS.SL2");
  if (sharedio::OpenShared(AliasFile)) {
    // A file with no alias yet may end after its tree root; the header is
    // read as far as the file has it, the rest left zero.
    AliasHeader.fill(0);
    int64_t size = 0;
    if (platform::CurrentEnv()->FileSize(AliasFile.File.handle, &size) != kOk) size = 0;
    const int64_t have = std::clamp<int64_t>(size - kAliasHeaderAt, 0, AliasHeader.size());
    if (have > 0) {
      sharedio::ReadAt(AliasFile.File, AliasHeader.data(), kAliasHeaderAt,
                       static_cast<uint16_t>(have));
    }
  }
  return true;
}

void CloseUserFiles() {
  sharedio::CloseShared(UserFile);
  if (AliasFile.IsOpen) sharedio::CloseShared(AliasFile);
}

void FindAlias(const std::string& alias, AliasRecord* rec, int32_t* recNo) {
  // Without ALIAS.SL2 (or USER.SL2, before which it is never opened) no
  // alias exists; a read of the closed file would stop the program in the
  // middle of a deletion.
  *recNo = 0;
  if (!AliasFile.IsOpen) return;
  AliasRecord key;
  key.SetAlias(alias.substr(0, AliasRecord::kNameCapacity));
  int32_t parent = 0;
  uint8_t outcome = 0;
  TreeSearch(AliasFile, key.bytes, CompareAliasName, recNo, &parent, &outcome);
  if (outcome == kTreeFound) {
    ReadAlias(rec, *recNo);
  } else {
    *recNo = 0;
  }
}

void ReadAlias(AliasRecord* rec, int32_t recNo) {
  ReadRecordInto(AliasFile, recNo, rec->data(), AliasRecord::kSize);
}

void FindMember(const std::string& name, MemberRecord* rec, int32_t* recNo) {
  MemberRecord key;
  key.SetName(util::UpperCopy(name.substr(0, MemberRecord::kNameCapacity)));
  int32_t parent = 0;
  uint8_t outcome = kGoRight;
  if (CurrentBase.MemberFile.IsOpen) {
    TreeSearch(CurrentBase.MemberFile, key.bytes, CompareMemberName, recNo, &parent, &outcome);
  }
  if (outcome == kTreeFound) {
    ReadMember(rec, *recNo);
  } else {
    *recNo = 0;
  }
}

void ReadMember(MemberRecord* rec, int32_t recNo) {
  if (recNo > 0) ReadRecordInto(CurrentBase.MemberFile, recNo, rec->data(), MemberRecord::kSize);
}

void WriteMember(const MemberRecord& rec, int32_t recNo) {
  if (recNo > 0) WriteRecordFrom(CurrentBase.MemberFile, recNo, rec.data(), MemberRecord::kSize);
}

}  // namespace vantor::host
