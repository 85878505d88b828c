// The name trees: OpenDirectory (BuildIndex, or ReadIndexFile of the .SQX)
// and FindSubboard over an arbitrary SUBBOARD.SL2 and SUBBOARD.SQX, and
// TreeSearch over an arbitrary tree file with member and alias keys.
// Input: the container of fuzz/README.md with four files in this order:
// SUBBOARD.SL2, SUBBOARD.SQX (empty: none), the tree file, the key (a name;
// its first byte also chooses whether the .SQX is newer than the .SL2).
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "host/bbs_records.h"
#include "host/host_config.h"
#include "host/name_tree.h"
#include "host/record_io.h"
#include "host/subboard_directory.h"
#include "sharedio/shared_file.h"
#include "util/coding.h"

using namespace vantor;
using platform::MemEnv;

namespace {

const std::string kSl2 = std::string(fuzz::kDataDir) + "SUBBOARD.SL2";
const std::string kSqx = std::string(fuzz::kDataDir) + "SUBBOARD.SQX";
const std::string kTree = std::string(fuzz::kDataDir) + "TREE.SL2";

bool IsDirectoryIndex(const MemEnv::Change& c) {
  const std::string sqx = MemEnv::Key(kSqx);
  const std::string temp = MemEnv::Key(std::string(fuzz::kDataDir) + "SUBBOARD.$$$");
  if (c.kind == MemEnv::ChangeKind::kRename) return c.path == temp && c.other == sqx;
  return c.path == temp || c.path == sqx;
}

// Runs one TreeSearch and checks its cost and its three outputs. A record number of 0 stands for
// no record; any other must lie within the file, however damaged the links are.
void Search(MemEnv& env, sharedio::SharedFile& tree, std::span<uint8_t> key,
            host::TreeCompare compare, const char* what) {
  env.ResetCounters();
  // The outputs start at values other than 0, so a record number that TreeSearch left untouched
  // does not pass as no record.
  int32_t found = -7, parent = -7;
  uint8_t outcome = 9;
  host::TreeSearch(tree, key, compare, &found, &parent, &outcome);
  // Counted before CheckReads, so any reads made here fall under the bound too. For 10 records the
  // bound is 28 reads, and for an empty tree it is 8.
  const int32_t count = host::CountRecords(tree);
  // The root, then one record a step, never more steps than records.
  fuzz::CheckReads(env, what, 2 * static_cast<uint64_t>(count) + 8,
                   (static_cast<uint64_t>(count) + 2) * (tree.RecordSize + 16u) + 64);
  fuzz::CheckChanges(env, what, [](const MemEnv::Change&) { return false; });
  if (outcome > host::kGoRight) fuzz::Fail(std::string(what) + ": outcome " + std::to_string(outcome));
  if (found != 0 && !host::IsRecord(found, count)) fuzz::Fail(std::string(what) + ": found " + std::to_string(found));
  if (parent != 0 && !host::IsRecord(parent, count)) fuzz::Fail(std::string(what) + ": parent " + std::to_string(parent));
  if (outcome == host::kTreeFound && found == 0) fuzz::Fail(std::string(what) + ": found without a record");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> files = fuzz::SplitInput(data, size, 4);
  const std::string& key = files[3];
  // Only the lowest bit of the first byte counts: a key starting with 1 makes the .SQX newer, one
  // starting with 0 older. An empty key means older.
  const bool sqx_newer = !key.empty() && (key[0] & 1);
  MemEnv env;
  fuzz::LoadInstallation(env);
  // Put after LoadInstallation, so that the fuzzed image replaces the installation's own file.
  env.PutFile(kSl2, files[0]);
  if (files[1].empty()) {
    env.Erase(kSqx);
  } else {
    env.PutFile(kSqx, files[1], platform::kAttrArchive,
                MemEnv::kDefaultTime + (sqx_newer ? 32 : -32));
  }
  env.PutFile(kTree, files[2]);
  // The first byte was used up by the choice above. At most 40 characters follow, and a key of one
  // byte or none searches for MAIL.
  const std::string name = key.size() > 1 ? key.substr(1, 40) : std::string("MAIL");

  fuzz::RunGuarded(env, [&] {
    host::SetBbsHome(fuzz::kBbsHome);
    // CONFIG.SL2 comes from the installation and not from the input, so a failure here is a broken
    // harness and not a finding about the image.
    if (!host::OpenHostConfig(host::kConfigPart)) fuzz::Fail("the installation's CONFIG.SL2 did not open");
    env.ResetCounters();
    // An estimate from the file size, used only for the bounds: 1140 bytes give 10 + 2 = 12, so
    // OpenDirectory may make 3 * 12 + 16 = 52 reads. The added 2 leaves room for a partial record
    // and for tiny files.
    const uint64_t records = files[0].size() / 114 + 2;
    // A refused directory is a valid outcome for a damaged image; the tree file is still searched
    // below.
    if (host::OpenDirectory(host::kSubboards, "")) {
      // The tree header, each record once, the .SQX in one read.
      fuzz::CheckReads(env, "OpenDirectory", 3 * records + 16,
                       files[0].size() * 2 + files[1].size() + 65536 * 16 + 1024);
      fuzz::CheckChanges(env, "OpenDirectory", IsDirectoryIndex);
      const host::DirectorySlot& slot = host::DirectoryState(host::kSubboards);
      const int32_t count = host::CountRecords(const_cast<sharedio::SharedFile&>(slot.file));
      for (const host::IndexEntry& e : slot.index) {
        if (e.Name().size() > 8) fuzz::Fail("an index name of " + std::to_string(e.Name().size()));
      }
      if (!files[1].empty() && slot.index.size() > 65535) fuzz::Fail("an index beyond 16 bits");
      for (const std::string& wanted : {name, std::string("MAIL"), std::string("")}) {
        env.ResetCounters();
        const host::DirectoryRecord* rec = host::FindSubboard(wanted, host::kSubboards);
        fuzz::CheckReads(env, "FindSubboard", 6 * records + 32,
                         files[0].size() * 4 + 65536 * 16 + 4096);
        fuzz::CheckChanges(env, "FindSubboard", IsDirectoryIndex);
        // The name found only has to contain the wanted one, so MAIL would accept a record named
        // NETMAIL. A null result is accepted as not found.
        if (rec != nullptr && rec->Name().find(wanted) == std::string::npos) {
          fuzz::Fail("FindSubboard(" + wanted + ") gave " + rec->Name());
        }
        (void)count;
      }
      env.ResetCounters();
      // Closing is held to the same rule as opening: only the index files may change.
      host::CloseDirectory(host::kSubboards);
      fuzz::CheckChanges(env, "CloseDirectory", IsDirectoryIndex);
    }

    sharedio::SharedFile tree;
    sharedio::InitSharedFile(tree);
    sharedio::AssignFile(tree, kTree);
    // Returning ends just the body; RunGuarded still runs the exit actions and resets the layers.
    if (!sharedio::OpenShared(tree)) return;
    host::MemberRecord member;
    member.SetName(name.substr(0, 25));
    // The same file is searched under both record layouts, whichever kind it holds, so at least
    // one search may read records of a foreign shape. Keys are cut to 25 characters, while
    // FindSubboard above got the name in full.
    Search(env, tree, std::span<uint8_t>(member.data(), member.kSize), host::CompareMemberName,
           "TreeSearch (member)");
    host::AliasRecord alias;
    alias.SetAlias(name.substr(0, 25));
    Search(env, tree, std::span<uint8_t>(alias.data(), alias.kSize), host::CompareAliasName,
           "TreeSearch (alias)");
    sharedio::CloseShared(tree);
  });
  return 0;
}
