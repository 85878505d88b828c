#include "host/subboard_directory.h"

#include <algorithm>
#include <unordered_set>

#include "host/host_config.h"
#include "host/name_tree.h"
#include "host/record_io.h"
#include "platform/env.h"
#include "platform/exit_actions.h"
#include "platform/path_map.h"
#include "util/coding.h"
#include "util/names.h"
#include "util/text.h"

namespace vantor::host {

DirectoryRecord FoundRecord;
uint8_t FoundKind = 0;
uint16_t FoundPos = 0;

namespace {

DirectorySlot slots[2];
bool started = false;

bool IsKind(uint8_t kind) { return kind == kSubboards || kind == kFileDirectories; }
DirectorySlot& SlotOf(uint8_t kind) { return slots[kind == kFileDirectories ? 1 : 0]; }

std::string FilePath(uint8_t kind, const char* extension) {
  return DataPath() + (kind == kFileDirectories ? "FILEDIR" : "SUBBOARD") + extension;
}

// The tree header after the SharedFileHeader: the root record at 12, the
// number of records in the tree at 20 (of which the index keeps 16 bits).
struct TreeHeader {
  int32_t root = 0;
  uint16_t count = 0;
};

TreeHeader ReadTreeHeader(sharedio::SharedFile& f) {
  uint8_t raw[12];
  sharedio::ReadAt(f.File, raw, kTreeHeaderAt, sizeof raw);
  TreeHeader th;
  th.root = util::DecodeI32(raw);
  th.count = static_cast<uint16_t>(util::DecodeI32(raw + 8));
  return th;
}

void StartDirectories() {
  if (started) return;
  started = true;
  for (DirectorySlot& d : slots) {
    d = DirectorySlot();
    sharedio::InitSharedFile(d.file);
  }
  FoundKind = 0;
  FoundPos = 0;
  platform::InstallExitAction([] {
    CloseDirectory(kSubboards);
    CloseDirectory(kFileDirectories);
  });
}

// The values the bases gave their entries since the open, put back into
// an index that was built again from the tree.
void RestoreMirroredValues(uint8_t kind) {
  DirectorySlot& d = SlotOf(kind);
  for (const MirroredHeader& m : d.mirrored) {
    const uint16_t pos = FindIndexEntry(m.name, kind);
    if (pos == 0) continue;
    d.index[pos - 1].SetIndexByte(m.IndexByte);
    d.index[pos - 1].SetIndexFlags(m.IndexFlags);
  }
}

// The index built again from the tree as it is now.
void BuildIndexFromTree(uint8_t kind) {
  DirectorySlot& d = SlotOf(kind);
  const TreeHeader th = ReadTreeHeader(d.file);
  d.count = th.count;
  d.index.assign(th.count, IndexEntry());
  BuildIndex(kind, th.root);
  RestoreMirroredValues(kind);
}

// A fresh index of the tree, written to the .SQX.
void RebuildIndex(uint8_t kind) {
  BuildIndexFromTree(kind);
  WriteIndexFile(kind);
  if (FoundKind == kind) FoundKind = 0;  // positions may have moved
}

// Gives the new index at handle the owner, group and mode of the index it
// replaces: the nodes may run as another user than this program, and must
// still be able to read and rewrite it. False, with why, where they cannot
// be given; the old index is then better left, as the nodes build it again
// once it is older than the tree. A new index, where there was none, gets
// the mode and group of the .SL2 (and its owner where this process may give
// one). Whoever may read the .SL2 may then read the index too, which is
// what the nodes cannot do without.
bool GiveOwnersOf(platform::Env* env, uint8_t kind, platform::Handle handle, std::string* why) {
  const DirectorySlot& d = SlotOf(kind);
  const std::string sqx = FilePath(kind, ".SQX");
  platform::FileInfo mine;
  if (env->StatHandle(handle, &mine) != kOk || !mine.owners_kept) return true;
  // Only the BBS's own index is a model: a link, or a second name of some
  // file elsewhere, planted at its name is replaced as no index.
  platform::FileInfo model;
  const bool replacing = env->Stat(sqx, false, &model) == kOk &&
                         model.kind == platform::FileInfo::Kind::kRegular && model.links == 1;
  if (!replacing) {
    if (!d.haveListInfo) return true;
    model = d.listInfo;
  }
  if (!model.owners_kept) return true;
  uint32_t owner = replacing || env->RunningAsRoot() ? model.owner : platform::kSameId;
  uint32_t group = model.group;
  if (owner == mine.owner) owner = platform::kSameId;
  if (group == mine.group) group = platform::kSameId;
  const std::string named = util::PrintableName(platform::NamePath(env, sqx));
  if ((owner != platform::kSameId || group != platform::kSameId) &&
      env->SetOwner(handle, owner, group) != kOk && replacing) {
    *why = "the subboard index " + named + " belongs to user " + std::to_string(model.owner) +
           ", group " + std::to_string(model.group) +
           ", which this run may not give a new index; the old one was left as it is (the "
           "BBS builds it again once the subboard list is newer)";
    return false;
  }
  if (env->SetMode(handle, model.mode & 0777) != kOk) {
    *why = "the subboard index " + named + " was not " + (replacing ? "replaced" : "written") +
           ": its mode could not be set";
    return false;
  }
  return true;
}

bool IsEmptyEntry(const IndexEntry& e) {
  return std::all_of(e.bytes.begin(), e.bytes.end(), [](uint8_t b) { return b == 0; });
}

// The index search behind the found cache: exact, prefix (an exact length
// wins), substring. Returns a 1-based position or 0.
uint16_t LocateEntry(const std::string& name, uint8_t kind) {
  const DirectorySlot& d = SlotOf(kind);
  uint16_t pos = 0;
  if (!d.IndexFromList) pos = FindIndexEntry(name, kind);
  if (pos == 0) {
    for (size_t i = 0; i < d.index.size(); ++i) {
      if (d.index[i].Record() == 0) continue;
      const std::string entry = d.index[i].Name();
      if (entry.compare(0, name.size(), name) != 0 || entry.size() < name.size()) continue;
      if (pos == 0 || entry.size() == name.size()) pos = static_cast<uint16_t>(i + 1);
      if (entry.size() == name.size()) break;
    }
  }
  if (pos == 0) {
    for (size_t i = 0; i < d.index.size(); ++i) {
      if (d.index[i].Record() != 0 && d.index[i].Name().find(name) != std::string::npos) {
        pos = static_cast<uint16_t>(i + 1);
        break;
      }
    }
  }
  return pos;
}

}  // namespace

bool OpenDirectory(uint8_t kind, const std::string& listName) {
  if (!IsKind(kind)) return false;
  StartDirectories();
  CloseDirectory(kind);
  DirectorySlot& d = SlotOf(kind);
  sharedio::AssignFile(d.file, FilePath(kind, ".SL2"));
  if (!sharedio::OpenShared(d.file)) return false;
  // Records shorter than the fields used would be read zero-filled, and a
  // path's length byte could then count past the record's end. The file
  // is closed first so that the exit action writes no index of it.
  if (d.file.RecordSize < DirectoryRecord::kUsedSize) {
    sharedio::CloseShared(d.file);
    ReportDamagedFile(d.file);
    return false;
  }

  const TreeHeader th = ReadTreeHeader(d.file);
  d.count = th.count;
  d.index.assign(th.count, IndexEntry());

  platform::Env* env = platform::CurrentEnv();
  d.haveListInfo = env->StatHandle(d.file.File.handle, &d.listInfo) == kOk;
  uint32_t sl2_time = 0;
  const bool have_time = env->GetFileTime(d.file.File.handle, &sl2_time) == kOk;
  platform::DirSearch search;
  platform::DirEntry sqx;
  const bool have_sqx = env->FindFirst(FilePath(kind, ".SQX"),
                                       platform::kAttrReadOnly | platform::kAttrArchive,
                                       &search, &sqx) == kOk;
  // An index that cannot be read whole, or whose size does not match the
  // tree's count, is no index of this tree: it is rebuilt rather than
  // trusted, whatever its time says.
  if (!have_time || !have_sqx || sl2_time > sqx.packed_time || !ReadIndexFile(kind)) {
    BuildIndex(kind, th.root);
    WriteIndexFile(kind);
  }
  if (!listName.empty()) LoadIndexFromList(listName, kind);
  d.whole = true;
  return true;
}

void BuildIndex(uint8_t kind, int32_t root) {
  DirectorySlot& d = SlotOf(kind);
  for (IndexEntry& e : d.index) e.Clear();
  const int32_t count = CountRecords(d.file);
  // An in-order walk with a stack of its own: a degenerate tree is as deep
  // as it is long. Each record is read once; a link back to a record
  // already read (a loop in a damaged tree) counts as no child.
  struct Pending {
    IndexEntry entry;
    int32_t right = 0;
  };
  std::vector<Pending> stack;
  std::unordered_set<int32_t> seen;
  DirectoryRecord rec;
  size_t filled = 0;
  int32_t cur = root;
  while (filled < d.index.size()) {
    while (IsRecord(cur, count) && seen.insert(cur).second) {
      ReadRecordInto(d.file, cur, rec.data(), DirectoryRecord::kSize);
      Pending p;
      // Entries address records with 16 bits; a record beyond that cannot
      // be named and is left unusable.
      p.entry.SetRecord(cur <= 0xFFFF ? static_cast<uint16_t>(cur) : 0);
      p.entry.SetName(rec.Name());
      p.entry.SetIndexByte(rec.IndexByte());
      p.entry.SetIndexFlags(rec.IndexFlags());
      p.right = rec.RightChild();
      stack.push_back(p);
      cur = rec.LeftChild();
    }
    if (stack.empty()) break;
    d.index[filled++] = stack.back().entry;
    cur = stack.back().right;
    stack.pop_back();
  }
  // A count above the tree's size would leave empty entries at the end,
  // out of name order, where the halving search would miss names.
  d.index.resize(filled);
}

void WriteIndexFile(uint8_t kind) {
  DirectorySlot& d = SlotOf(kind);
  platform::Env* env = platform::CurrentEnv();
  const std::string sqx = FilePath(kind, ".SQX");
  const std::string temp = FilePath(kind, ".$$$");

  // A read-only index cannot be replaced, as it could not be created.
  platform::DirSearch search;
  platform::DirEntry existing;
  if (env->FindFirst(sqx, platform::kAttrReadOnly | platform::kAttrArchive, &search,
                     &existing) == kOk &&
      (existing.attributes & platform::kAttrReadOnly)) {
    return;
  }

  // The index is written beside the .SQX and renamed over it once it is on
  // the disk: a program stopped half way must not leave an empty or partial
  // index that is newer than the .SL2, which every later open would trust.
  sharedio::FileHandle f;
  sharedio::AssignFile(f, temp);
  if (platform::CreateAtOwnName(env, f.path, platform::kModeShared, &f.handle) != kOk) return;
  f.open = true;
  std::string why;
  if (!GiveOwnersOf(env, kind, f.handle, &why)) {
    env->Close(f.handle);
    env->Erase(temp);
    // Said once: the close would meet the same refusal.
    if (!d.IndexRefused) env->ErrorLine(platform::ProgramName() + ": " + why);
    d.IndexRefused = true;
    return;
  }
  // count entries, as the nodes read them; those beyond the tree's records
  // are empty and so name no subboard.
  std::vector<uint8_t> bytes(std::max<size_t>(d.count, d.index.size()) * IndexEntry::kSize, 0);
  for (size_t i = 0; i < d.index.size(); ++i) {
    std::copy(d.index[i].bytes.begin(), d.index[i].bytes.end(),
              bytes.begin() + static_cast<std::ptrdiff_t>(i * IndexEntry::kSize));
  }
  Status s = bytes.empty() ? kOk : platform::WriteExact(env, f.handle, bytes.data(),
                                                         static_cast<uint32_t>(bytes.size()));
  if (s != kOk) {
    env->Close(f.handle);
    env->Erase(temp);
    platform::RunTimeError(s, "on file " + util::PrintableName(platform::NamePath(env, temp)));
  }
  // The flush is there for the time read next; its result is not needed,
  // as the index is only a copy of what the tree holds.
  (void)sharedio::CommitFile(f);
  uint32_t written = 0;
  env->GetFileTime(f.handle, &written);
  env->Close(f.handle);
  if (env->Rename(temp, sqx) != kOk) {
    env->Erase(temp);
    return;
  }
  std::string dir, name;
  platform::SplitDosPath(sqx, &dir, &name);
  env->CommitDirectory(dir);
  d.SqxTime = written;
}

bool ReadIndexFile(uint8_t kind) {
  DirectorySlot& d = SlotOf(kind);
  platform::Env* env = platform::CurrentEnv();
  platform::Handle h = platform::kNoHandle;
  if (env->Open(FilePath(kind, ".SQX"), FileOpenMode(), &h) != kOk) return false;
  d.index.assign(d.count, IndexEntry());
  const size_t want = d.index.size() * IndexEntry::kSize;
  int64_t size = -1;
  std::vector<uint8_t> bytes(want);
  uint32_t time = 0;
  bool ok = env->FileSize(h, &size) == kOk && size == static_cast<int64_t>(want) &&
            (want == 0 ||
             platform::ReadExact(env, h, bytes.data(), static_cast<uint32_t>(want)) == kOk) &&
            env->GetFileTime(h, &time) == kOk;
  env->Close(h);
  if (!ok) return false;
  for (size_t i = 0; i < d.index.size(); ++i) {
    std::copy_n(bytes.begin() + i * IndexEntry::kSize, IndexEntry::kSize,
                d.index[i].bytes.begin());
  }
  // An index written for a count above the tree's size ends in empty
  // entries, which break the name order as they do in a built one.
  while (!d.index.empty() && IsEmptyEntry(d.index.back())) d.index.pop_back();
  d.SqxTime = time;
  return true;
}

void CloseDirectory(uint8_t kind) {
  if (!IsKind(kind)) return;
  DirectorySlot& d = SlotOf(kind);
  const bool was_open = d.file.IsOpen != 0;
  bool rewrite = d.IndexChanged && !d.IndexFromList;
  // Only an index of a tree that was opened whole is written, and never on
  // the way out of a stop on an error: a failed open has read no tree, and
  // an index built from it would hide every subboard from the nodes, which
  // trust an index newer than the tree.
  const bool may_write = was_open && d.whole && !platform::StoppingOnError();
  if (was_open) {
    platform::Env* env = platform::CurrentEnv();
    // Orders the time read next after our writes; nothing else rests on it.
    (void)sharedio::CommitFile(d.file.File);
    uint32_t t = 0;
    // The .SL2 changed after the index was taken (another node changed the
    // tree). Stamping the old .SQX with the new time, or writing the old
    // index as a fresh one, would make every later open trust an index of
    // the old tree, so it is built again instead, with the bases' values.
    if (may_write && env->GetFileTime(d.file.File.handle, &t) == kOk && d.SqxTime < t &&
        !d.IndexFromList) {
      BuildIndexFromTree(kind);
      rewrite = true;
    }
    sharedio::CloseShared(d.file);
  }
  if (may_write && rewrite) WriteIndexFile(kind);
  d.index.clear();
  d.count = 0;
  d.whole = false;
  d.haveListInfo = false;
  d.mirrored.clear();
  d.IndexChanged = false;
  d.IndexFromList = false;
  FoundKind = 0;
}

uint16_t FindIndexEntry(const std::string& name, uint8_t kind) {
  if (!IsKind(kind)) return 0;
  const DirectorySlot& d = SlotOf(kind);
  if (d.IndexFromList) {
    for (size_t i = 0; i < d.index.size(); ++i) {
      if (d.index[i].Name() == name) return static_cast<uint16_t>(i + 1);
    }
    return 0;
  }
  int32_t lo = 1;
  int32_t hi = static_cast<int32_t>(d.index.size());
  while (lo <= hi) {
    const int32_t mid = (lo + hi) / 2;
    const int c = CompareNames(d.index[mid - 1].Name(), name);
    if (c == 0) return static_cast<uint16_t>(mid);
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  return 0;
}

const DirectoryRecord* FindSubboard(const std::string& name, uint8_t kind) {
  if (!IsKind(kind)) return nullptr;
  if (kind == FoundKind && name == FoundRecord.Name()) return &FoundRecord;
  DirectorySlot& d = SlotOf(kind);
  for (int attempt = 0; attempt < 2; ++attempt) {
    const uint16_t pos = LocateEntry(name, kind);
    if (pos == 0 || d.index[pos - 1].Record() == 0) break;
    const IndexEntry& entry = d.index[pos - 1];
    DirectoryRecord rec;
    if (ReadRecordInto(d.file, entry.Record(), rec.data(), DirectoryRecord::kSize) &&
        rec.Name() == entry.Name()) {
      FoundRecord = rec;
      FoundKind = kind;
      FoundPos = pos;
      return &FoundRecord;
    }
    // The entry names a record that is not there or is another subboard:
    // an index of some other tree. Opening that subboard's base instead
    // would act on the wrong messages, so the index is built again from
    // the tree and the search repeated once.
    if (d.IndexFromList || !d.file.IsOpen) break;
    RebuildIndex(kind);
  }
  FoundPos = 0;
  return nullptr;
}

void UpdateSubboardIndex(const std::string& name, const SubboardHeader& header) {
  DirectorySlot& d = SlotOf(kSubboards);
  auto m = std::find_if(d.mirrored.begin(), d.mirrored.end(),
                        [&](const MirroredHeader& e) { return e.name == name; });
  if (m == d.mirrored.end()) m = d.mirrored.insert(m, MirroredHeader{name, 0, {}});
  m->IndexByte = header.IndexByte();
  m->IndexFlags = header.IndexFlags();
  const uint16_t pos = FindIndexEntry(name, kSubboards);
  if (pos != 0) {
    d.index[pos - 1].SetIndexByte(header.IndexByte());
    d.index[pos - 1].SetIndexFlags(header.IndexFlags());
    if (FoundKind == kSubboards && FoundPos == pos) FoundKind = 0;
  }
  d.IndexChanged = true;
}

void LoadIndexFromList(const std::string& listName, uint8_t kind) {
  if (!IsKind(kind)) return;
  DirectorySlot& d = SlotOf(kind);
  platform::Env* env = platform::CurrentEnv();
  platform::Handle h = platform::kNoHandle;
  // A text file is opened for reading whatever the program's open mode, so
  // a read-only list serves too.
  if (env->Open(listName, platform::kModeReadDenyNone, &h) != kOk) return;

  std::vector<IndexEntry> taken;
  auto add = [&](const std::string& name) {
    const uint16_t pos = FindIndexEntry(name, kind);
    if (pos == 0 || d.index[pos - 1].Record() == 0) return;
    taken.push_back(d.index[pos - 1]);
    d.index[pos - 1].SetRecord(0);  // each name is taken once
  };
  if (kind == kSubboards) {
    add("MAIL");
    add("BULLETIN");
  }
  auto add_line = [&](std::string line) {
    if (line.size() > util::kMaxText) line.resize(util::kMaxText);
    util::UpperInPlace(line);
    util::TrimBlanks(line);
    if (!line.empty() && line[0] != '#') add(line);
  };

  // Lines end at a carriage return or a line feed (empty lines are skipped
  // anyway); a ^Z ends the text, as it does for DOS text files.
  std::string line;
  char chunk[4096];
  bool at_end = false;
  while (!at_end) {
    uint32_t got = 0;
    if (env->Read(h, chunk, sizeof chunk, &got) != kOk || got == 0) break;
    for (uint32_t i = 0; i < got; ++i) {
      const char c = chunk[i];
      if (c == 26) {
        at_end = true;
        break;
      }
      if (c == '\r' || c == '\n') {
        add_line(line);
        line.clear();
      } else if (line.size() <= util::kMaxText) {
        line.push_back(c);
      }
    }
  }
  add_line(line);
  env->Close(h);

  if (!taken.empty()) {
    d.index = std::move(taken);
    d.IndexFromList = true;
    if (FoundKind == kind) FoundKind = 0;  // positions have changed
  }
}

const DirectorySlot& DirectoryState(uint8_t kind) { return SlotOf(kind); }

void ResetDirectoryForTest() {
  for (DirectorySlot& d : slots) {
    if (d.file.IsOpen) sharedio::CloseShared(d.file);
    d = DirectorySlot();
    sharedio::InitSharedFile(d.file);
  }
  started = false;
  FoundKind = 0;
  FoundPos = 0;
}

}  // namespace vantor::host
