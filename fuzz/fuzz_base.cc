// FindHeader, the exporter's scan (ForEachOutbound) and DeleteMessage over
// an arbitrary message base. Input: the container of fuzz/README.md with
// three files in this order: MAIL.HDR, MAIL.MSG, MAIL.MBR. The rest of the
// installation (CONFIG.SL2, the user files, SUBBOARD.SL2) is the targets'
// own, so OpenBase finds "MAIL" as the exporter does.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>

#include "exporter/exporter_run.h"
#include "fuzz/fuzz_support.h"
#include "host/header_chains.h"
#include "host/host_config.h"
#include "host/message_base.h"
#include "host/message_delete.h"
#include "host/record_io.h"
#include "host/subboard_directory.h"
#include "host/user_files.h"

using namespace vantor;
using platform::MemEnv;

namespace {

std::string K(const std::string& p) { return MemEnv::Key(p); }

bool IsBaseFile(const std::string& key) {
  return key == K(fuzz::kMailHdr) || key == K(fuzz::kMailMsg) || key == K(fuzz::kMailMbr);
}

// The subboard index, which the directory rewrites through a scratch file.
bool IsDirectoryIndex(const MemEnv::Change& c) {
  const std::string sqx = K(std::string(fuzz::kDataDir) + "SUBBOARD.SQX");
  const std::string temp = K(std::string(fuzz::kDataDir) + "SUBBOARD.$$$");
  if (c.kind == MemEnv::ChangeKind::kRename) return c.path == temp && c.other == sqx;
  return c.path == temp || c.path == sqx;
}

// What a deletion may change: the base's three files, the member and user
// files, and the attached file (an erase in the attachment directory).
bool DeletionMayChange(const MemEnv::Change& c) {
  const std::string data = K(fuzz::kDataDir) + "\\";
  switch (c.kind) {
    case MemEnv::ChangeKind::kWrite:
    case MemEnv::ChangeKind::kSetTime:
      return IsBaseFile(c.path) || c.path == data + "USER.SL2" || c.path == data + "ALIAS.SL2";
    case MemEnv::ChangeKind::kErase:
      return MemEnv::DirOf(c.path) == K(fuzz::kAttachDir) + "\\";
    default:
      return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> files = fuzz::SplitInput(data, size, 3);
  MemEnv env;
  fuzz::LoadInstallation(env);
  env.PutFile(fuzz::kMailHdr, files[0]);
  env.PutFile(fuzz::kMailMsg, files[1]);
  env.PutFile(fuzz::kMailMbr, files[2]);
  const uint64_t headers = files[0].size() / 256 + 1;
  const uint64_t records = headers + files[1].size() / 256 + files[2].size() / 128 + 3;

  fuzz::RunGuarded(env, [&] {
    host::SetBbsHome(fuzz::kBbsHome);
    if (!host::OpenHostConfig(host::kConfigPart)) fuzz::Fail("the installation's CONFIG.SL2 did not open");
    host::OpenUserFiles();
    host::OpenDirectory(host::kSubboards, "");
    env.ResetCounters();
    if (!host::OpenBase("MAIL", host::CurrentBase, host::DefaultOpenParts)) return;
    fuzz::CheckReads(env, "OpenBase", 64, 64 * 1024);
    fuzz::CheckChanges(env, "OpenBase", [](const MemEnv::Change&) { return false; });

    // Lookups of the keys the base itself names, and of keys no sound
    // base has. Each reads the hint, the cache, the bucket head and a chain
    // that cannot be longer than the file.
    std::vector<int32_t> keys = {0, -1, 1, INT32_MIN, INT32_MAX,
                                 host::CurrentBase.header.FirstMsg(),
                                 host::CurrentBase.header.LastMsg()};
    for (size_t r = 0; r < 8; ++r) {
      const size_t at = static_cast<size_t>(host::kHeaderDataStart) + 256 * r;
      keys.push_back(fuzz::ImageI32(files[0], at + 1));
      keys.push_back(fuzz::ImageI32(files[0], at + 5));
    }
    for (int32_t key : keys) {
      for (host::KeyKind kind : {host::ByNumber, host::ByThread}) {
        env.ResetCounters();
        host::MessageHeader h;
        const int32_t rec = host::FindHeader(h, kind, key, 0);
        fuzz::CheckReads(env, "FindHeader", 3 * headers + 12, 256 * (3 * headers + 12));
        fuzz::CheckChanges(env, "FindHeader", [](const MemEnv::Change&) { return false; });
        if (rec != 0 && (h.Key(kind) != key || h.Status() == host::kFreedStatus ||
                         !host::IsRecord(rec, host::CountRecords(host::CurrentBase.HeaderFile)))) {
          fuzz::Fail("FindHeader answered record " + std::to_string(rec) + " that is not key " +
                     std::to_string(key));
        }
      }
    }

    // The scan, deleting what it visits as the exporter does after each
    // export. A deletion walks chains of at most the file's records, and
    // may walk one for each header it relinks.
    env.ResetCounters();
    uint64_t scan_reads = 0;
    int visits = 0;
    exporter::ForEachOutbound([&](const host::MessageHeader& h) {
      if (h.MailKind() != 4) fuzz::Fail("the scan visited a message that is not outbound");
      scan_reads += env.read_calls();
      env.ResetCounters();
      host::DeleteMessage(h.MsgNumber());
      fuzz::Trace("deleted message " + std::to_string(h.MsgNumber()) + ": " +
                  std::to_string(env.read_calls()) + " reads, " +
                  std::to_string(env.changes().size()) + " changes");
      fuzz::CheckReads(env, "DeleteMessage", 4 * (records + 1) * (records + 1) + 64,
                       256 * (4 * (records + 1) * (records + 1) + 64) + 2 * 8192);
      fuzz::CheckChanges(env, "DeleteMessage", DeletionMayChange);
      env.ResetCounters();
      return ++visits < 32;
    });
    scan_reads += env.read_calls();
    if (scan_reads > 2 * (headers + 1) * (headers + 4) + 64) {
      fuzz::Fail("the scan made " + std::to_string(scan_reads) + " reads for " +
                 std::to_string(headers) + " header records");
    }
    env.ResetCounters();
  });
  // The end of the run: the exit actions close the base and the directory,
  // which writes its index.
  fuzz::CheckChanges(env, "the end of the run", [](const MemEnv::Change& c) {
    return IsDirectoryIndex(c) || DeletionMayChange(c);
  });
  return 0;
}
