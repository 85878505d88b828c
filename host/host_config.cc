/*
 * Locates CONFIG.SL2, loads it into HostConfig and uses its paths and node numbers to open and
 * lengthen the node and chat files. The order in OpenHostConfig matters: the later parts depend on
 * fields of the record loaded before them. The handles, the home directory and the open mode are
 * shared by the whole file. A failed part closes all three files, while a wrong size or version
 * ends the program.
 */
#include "host/host_config.h"

#include "platform/env.h"
#include "platform/exit_actions.h"
#include "platform/path_map.h"
#include "platform/status.h"
#include "sharedio/multitasker.h"
#include "sharedio/shared_file.h"
#include "util/names.h"

namespace vantor::host {

HostConfigRecord HostConfig;
std::array<uint8_t, kNodeRecordSize> NodeRecord{};

namespace {

constexpr char kConfigName[] = "CONFIG.SL2";
constexpr char kNodesName[] = "NODES.SL2";
constexpr char kChatName[] = "CHAT.SL2";

// DOS's own default until start-up sets 42h.
uint8_t file_open_mode = platform::kOpenReadWrite;
// Empty means the current directory, with SLBBS as the second choice; OpenHostConfig turns it into
// a prefix.
std::string bbs_home;

sharedio::FileHandle config_file;
sharedio::FileHandle nodes_file;
sharedio::FileHandle chat_file;

// Looks for CONFIG.SL2 under dir (read-only and archive files).
bool FindConfigFile(const std::string& dir, platform::DirEntry* entry) {
  platform::DirSearch search;
  return platform::CurrentEnv()->FindFirst(
             dir + kConfigName, platform::kAttrReadOnly | platform::kAttrArchive,
             &search, entry) == kOk;
}

// Marks f open only on success, so ClosePlain passes over a failed one. The status goes back to
// the caller because the chat file needs to tell a missing file from a locked one.
Status OpenPlain(sharedio::FileHandle& f, const std::string& path) {
  sharedio::AssignFile(f, path);
  platform::Handle h = platform::kNoHandle;
  Status s = platform::CurrentEnv()->Open(f.path, file_open_mode, &h);
  if (s != kOk) return s;
  f.handle = h;
  f.open = true;
  return kOk;
}

bool CreatePlain(sharedio::FileHandle& f, const std::string& path) {
  sharedio::AssignFile(f, path);
  platform::Handle h = platform::kNoHandle;
  if (platform::CurrentEnv()->Create(f.path, &h) != kOk) return false;
  f.handle = h;
  f.open = true;
  return true;
}

// Does nothing for a file that is not open, so CloseHostConfig can follow a partial open.
void ClosePlain(sharedio::FileHandle& f) {
  if (!f.open) return;
  platform::CurrentEnv()->Close(f.handle);  // a close error changes nothing here
  f.handle = platform::kNoHandle;
  f.open = false;
}

std::string OnFile(const sharedio::FileHandle& f) {
  return "on file " + util::PrintableName(platform::NamePath(platform::CurrentEnv(), f.path));
}

[[noreturn]] void StopVersionMismatch() {
  platform::CurrentEnv()->ConsoleWrite(std::string(kVersionMismatch) + "\n");
  CloseHostConfig();
  platform::TerminateOnError(kExitHostConfig);
}

int64_t SizeOf(sharedio::FileHandle& f) {
  int64_t size = 0;
  Status s = platform::CurrentEnv()->FileSize(f.handle, &size);
  if (s != kOk) platform::RunTimeError(s, OnFile(f));
  return size;
}

// Appends zero-filled records so that the file holds records 0 to last.
void ExtendToRecord(sharedio::FileHandle& f, uint16_t record_size, int16_t last) {
  // The division drops an incomplete last record: 300 bytes at 128 a record count as 2, and record
  // 2 is then written whole with zeros.
  const int32_t have = static_cast<int32_t>(SizeOf(f) / record_size);
  const std::string zeros(record_size, '\0');
  for (int32_t n = have; n <= last; ++n) {
    sharedio::WriteAt(f, zeros.data(), n * static_cast<int32_t>(record_size), record_size);
  }
}

void LoadConfigRecord() {
  platform::Env* env = platform::CurrentEnv();
  int64_t pos = 0;
  // The file may still be open from an earlier call, with its position at the end of the record.
  Status s = env->Seek(config_file.handle, 0, platform::SeekFrom::kStart, &pos);
  if (s == kOk) {
    s = platform::ReadExact(env, config_file.handle, HostConfig.data(),
                            HostConfigRecord::kSize);
  }
  if (s != kOk) platform::RunTimeError(s, OnFile(config_file));
}

}  // namespace

// Clears the home directory, so SetBbsHome has to come after it. The handles are replaced without
// ClosePlain; open files are closed with CloseHostConfig beforehand.
void InitHostConfig() {
  config_file = sharedio::FileHandle();
  nodes_file = sharedio::FileHandle();
  chat_file = sharedio::FileHandle();
  file_open_mode = platform::kModeReadWriteDenyNone;
  bbs_home.clear();
  HostConfig.Clear();
}

bool OpenHostConfig(uint8_t parts) {
  bool ok = true;
  if (parts & kConfigPart) {
    ClosePlain(config_file);
    // A prefix passes through MakePrefix unchanged, so repeated opens do not add another
    // backslash.
    bbs_home = MakePrefix(bbs_home);
    platform::DirEntry entry;
    bool found = FindConfigFile(bbs_home, &entry);
    // A home that was set but is wrong does not fall back to SLBBS. The directory taken from SLBBS
    // stays in bbs_home even when the search there fails too.
    if (!found && bbs_home.empty()) {
      std::string home;
      platform::CurrentEnv()->GetEnvVar("SLBBS", &home);
      bbs_home = MakePrefix(home.substr(0, kBbsHomeCapacity));
      found = FindConfigFile(bbs_home, &entry);
    }
    if (!found) {
      ok = false;
    } else if (entry.size != static_cast<int64_t>(HostConfigRecord::kSize)) {
      // The size comes from the directory entry, so a file of another length is turned away before
      // it is opened.
      StopVersionMismatch();
    } else {
      ok = OpenPlain(config_file, bbs_home + kConfigName) == kOk;
    }
  }
  // A call for the node files alone keeps the record loaded before.
  if (ok && config_file.open) {
    LoadConfigRecord();
    // Set before the node and chat files are touched; a count of 0 or 1 leaves locking off.
    sharedio::MultinodeLocking = HostConfig.NodeCount() > 1;
    sharedio::DelayMethod = HostConfig.DelayMethod();
    if (HostConfig.Version() < static_cast<int16_t>(kMinimumConfigVersion)) {
      StopVersionMismatch();
    }
  }
  if (ok && (parts & kNodesPart)) {
    ClosePlain(nodes_file);
    // DataPath is tried first and the home directory second; neither gets a backslash added here.
    ok = OpenPlain(nodes_file, DataPath() + kNodesName) == kOk ||
         OpenPlain(nodes_file, bbs_home + kNodesName) == kOk;
    if (ok) {
      // Lengthening comes before the read, so that a node number up to NodeCount has a record to
      // read. Node 2 is read from offset 256.
      ExtendToRecord(nodes_file, kNodeRecordSize, HostConfig.NodeCount());
      sharedio::ReadAt(nodes_file, NodeRecord.data(),
                       HostConfig.NodeNumber() * static_cast<int32_t>(kNodeRecordSize),
                       kNodeRecordSize);
    }
  }
  if (ok && (parts & kChatPart)) {
    ClosePlain(chat_file);
    const std::string dir =
        HostConfig.ChatPath().empty() ? DataPath() : HostConfig.ChatPath();
    // Only a missing file is created: one that exists but cannot be opened
    // (locked, read-only) must not be truncated.
    Status s = OpenPlain(chat_file, dir + kChatName);
    if (s == kFileNotFound) ok = CreatePlain(chat_file, dir + kChatName);
    else ok = s == kOk;
    if (ok) ExtendToRecord(chat_file, kChatRecordSize, HostConfig.NodeCount());
  }
  // This also closes files that an earlier call opened; the loaded HostConfig stays in memory.
  if (!ok) CloseHostConfig();
  return ok;
}

void CloseHostConfig() {
  ClosePlain(config_file);
  ClosePlain(nodes_file);
  ClosePlain(chat_file);
}

const std::string& BbsHome() { return bbs_home; }

void SetBbsHome(const std::string& text) { bbs_home = text.substr(0, kBbsHomeCapacity); }

// Read from the record in memory, so the paths remain available after CloseHostConfig.
std::string DataPath() { return HostConfig.DataPath(); }
std::string AttachDir() { return HostConfig.AttachDir(); }

uint8_t FileOpenMode() { return file_open_mode; }

// Only ":" and "\" count as endings: "/srv/bbs/" would still get a backslash.
std::string MakePrefix(const std::string& dir) {
  if (dir.empty() || dir.back() == ':' || dir.back() == '\\') return dir;
  return dir + "\\";
}

}  // namespace vantor::host
