#include "exporter/attachment.h"

#include <algorithm>
#include <cstdlib>

#include "exporter/exporter_run.h"
#include "host/host_config.h"
#include "platform/exit_actions.h"
#include "platform/path_map.h"
#include "util/names.h"

namespace vantor::exporter {

namespace {

using platform::FileInfo;

constexpr size_t kMaxLine = 255;
constexpr uint32_t kCopyPiece = 32 * 1024;

std::string Describe(Status s) { return DescribeStatus(s); }

// The encoding directory of this process: "vantor-<stem>-<pid>" in the
// temporary directory, or with ".<n>" after it when someone else took that
// name; empty until the run has set it up.
std::string stem_;
std::string temp_root_;
int suffix_ = 0;
bool exit_action_installed = false;

std::string Prefix() { return "vantor-" + stem_ + "-"; }

std::string EncodingDirectory() {
  return temp_root_ + "/" + Prefix() + std::to_string(platform::CurrentEnv()->ProcessId()) +
         (suffix_ == 0 ? "" : "." + std::to_string(suffix_));
}

// $TMPDIR, or /tmp; but never a disk whose owners and modes mean nothing
// (FAT, SMB), where a directory of mode 0700 keeps nobody out.
std::string TempRoot() {
  platform::Env* env = platform::CurrentEnv();
  std::string dir;
  if (!env->GetEnvVar("TMPDIR", &dir) || dir.empty() || dir[0] != '/') dir = "/tmp";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  FileInfo info;
  if (env->Stat(dir, true, &info) != kOk || info.kind != FileInfo::Kind::kDirectory ||
      !info.owners_kept) {
    dir = "/tmp";
  }
  return dir;
}

void RemoveEncodingDirectory() {
  if (stem_.empty()) return;
  platform::Env* env = platform::CurrentEnv();
  FileInfo info;
  const std::string dir = EncodingDirectory();
  if (env->Stat(dir, false, &info) == kOk && info.kind == FileInfo::Kind::kDirectory && info.ours) {
    env->RemoveDirectory(dir);
  }
}

// Whether a file or directory may be changed by someone else than this
// user: group or others may write it, or another user owns it and may.
bool OthersMayChange(const FileInfo& info) {
  return (info.mode & 022) != 0 || (!info.ours && (info.mode & 0200) != 0);
}

// Copies the checked file, through a handle on that very entry, into the
// encoding directory under its name on disk and with its mode bits.
Status CopyForEncoding(const AttachedFile& file, const std::string& dir) {
  platform::Env* env = platform::CurrentEnv();
  platform::Handle in = platform::kNoHandle;
  Status s = env->OpenNoFollow(file.path, &in);
  if (s != kOk) return s;
  FileInfo now;
  s = env->StatHandle(in, &now);
  if (s == kOk && !now.SameEntry(file.info)) s = kAccessDenied;  // replaced since the check
  platform::Handle out = platform::kNoHandle;
  if (s == kOk) {
    s = env->CreateNew(dir + "/" + file.disk_name, &out, platform::kModePrivate, platform::NewName::kAsGiven);
  }
  // The encoder's "begin" line shows the mode: the copy has the file's.
  if (s == kOk) s = env->SetMode(out, file.info.mode & 0777);
  std::vector<uint8_t> piece(kCopyPiece);
  while (s == kOk) {
    uint32_t got = 0;
    s = env->Read(in, piece.data(), kCopyPiece, &got);
    if (s != kOk || got == 0) break;
    s = platform::WriteExact(env, out, piece.data(), got);
  }
  env->Close(in);
  if (out != platform::kNoHandle) {
    const Status closed = env->Close(out);
    if (s == kOk) s = closed;
  }
  return s;
}

// Reads the encoder's output, as a regular file of at most 64 KB, into
// lines of at most 255 characters.
Status ReadEncoderOutput(const std::string& path, std::vector<std::string>* lines,
                             std::string* why) {
  platform::Env* env = platform::CurrentEnv();
  FileInfo info;
  Status s = env->Stat(path, false, &info);
  if (s != kOk) {
    *why = "UUENCODE wrote no " + std::string(kUuencodeOutput);
    return kEncodingFailed;
  }
  platform::Handle h = platform::kNoHandle;
  s = env->OpenNoFollow(path, &h);
  if (s != kOk) {
    *why = std::string(kUuencodeOutput) + " could not be read (" + Describe(s) +
           (info.kind != FileInfo::Kind::kRegular ? ", not a regular file" : "") + ")";
    return kEncodingFailed;
  }
  int64_t size = 0;
  s = env->FileSize(h, &size);
  std::string data;
  if (s == kOk && size > kMaxUuencodeOutput) {
    env->Close(h);
    *why = "its attachment does not fit into one netmail message";
    return kCannotExport;
  }
  if (s == kOk) {
    data.resize(static_cast<size_t>(size));
    s = size > 0 ? platform::ReadExact(env, h, data.data(), static_cast<uint32_t>(size)) : kOk;
  }
  env->Close(h);
  if (s != kOk) {
    *why = std::string(kUuencodeOutput) + " could not be read (" + Describe(s) + ")";
    return kEncodingFailed;
  }
  if (data.empty()) {
    *why = "UUENCODE wrote an empty " + std::string(kUuencodeOutput);
    return kEncodingFailed;
  }
  size_t start = 0;
  while (start < data.size()) {
    size_t end = data.find('\n', start);
    if (end == std::string::npos) end = data.size();
    std::string line = data.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // A longer line would be cut, and the attachment with it.
    if (line.size() > kMaxLine) {
      *why = "UUENCODE wrote a line longer than 255 characters";
      return kCannotExport;
    }
    lines->push_back(line);
    start = end + 1;
  }
  return kOk;
}

}  // namespace

std::string UuencodeProgram() { return LoadedConfig.UuencodePath + "\\UUENCODE"; }

Status CheckAttachedFile(const std::string& name, AttachedFile* out, std::string* why) {
  // The name comes from a header that a caller of the BBS can influence;
  // only a plain name inside the attachment directory is read.
  if (!util::IsPlainFileName(name)) {
    *why = "its attached file name \"" + util::PrintableName(name) + "\" is not a plain file name";
    return kCannotExport;
  }
  platform::Env* env = platform::CurrentEnv();
  out->path = host::AttachDir() + name;
  const std::string shown = util::PrintablePath(out->path);
  Status s = env->Stat(out->path, false, &out->info);
  if (s != kOk) {
    *why = "its attached file " + shown + " cannot be read (" + Describe(s) + ")";
    return kCannotExport;
  }
  switch (out->info.kind) {
    case FileInfo::Kind::kRegular: break;
    case FileInfo::Kind::kSymlink:
      *why = "its attached file " + shown + " is a symbolic link; not followed";
      return kCannotExport;
    default:
      *why = "its attached file " + shown + " is not a regular file";
      return kCannotExport;
  }
  if (out->info.links != 1) {
    *why = "its attached file " + shown + " has " + std::to_string(out->info.links) +
           " names (a hard link); not sent";
    return kCannotExport;
  }
  s = env->CheckAccess(out->path, platform::kMayRead);
  if (s != kOk) {
    *why = "its attached file " + shown + " cannot be read (" + Describe(s) + ")";
    return kCannotExport;
  }
  // Four characters for every three bytes: a file this large can never
  // fit, and is not encoded for nothing.
  if ((out->info.size + 2) / 3 * 4 > kMaxUuencodeOutput) {
    *why = "its attachment does not fit into one netmail message";
    return kCannotExport;
  }
  std::string host;
  s = platform::MapPath(env, out->path, platform::PathUse::kExisting, &host);
  if (s != kOk) {
    *why = "its attached file " + shown + " cannot be read (" + Describe(s) + ")";
    return kCannotExport;
  }
  out->disk_name = host.substr(host.find_last_of('/') + 1);
  return kOk;
}

Status CheckEncoder(std::string* why) {
  platform::Env* env = platform::CurrentEnv();
  const std::string program = UuencodeProgram();
  const std::string shown = util::PrintablePath(program);
  const Status s = env->CheckAccess(program, platform::kMayRun);
  if (s != kOk) {
    *why = "the UUENCODE program " + shown + " could not be started (" + Describe(s) + ")";
    return kEncodingFailed;
  }
  if (env->RunningAsRoot()) {
    FileInfo file, dir;
    std::string dir_path, name;
    platform::SplitDosPath(program, &dir_path, &name);
    const bool file_ok = env->Stat(program, true, &file) == kOk;
    const bool dir_ok = env->Stat(dir_path.empty() ? "." : dir_path, true, &dir) == kOk;
    if (!file_ok || !dir_ok || OthersMayChange(file) || OthersMayChange(dir)) {
      *why = "the UUENCODE program " + shown +
             " is not run: running as root, vantor runs no program that group, others or another "
             "user may change, nor one in such a directory";
      return kEncodingFailed;
    }
  }
  return kOk;
}

Status EncodeAttachment(const AttachedFile& file, std::vector<std::string>* lines,
                            std::string* why) {
  Status end = CheckEncoder(why);
  if (end != kOk) return end;
  platform::Env* env = platform::CurrentEnv();
  if (stem_.empty()) StartAttachmentEncoding("vantor");
  // A directory of this name is a left-over of this process's own; an
  // entry that is not ours sends it to the next name.
  RemoveEncodingDirectory();
  Status s = env->MakeDirectory(EncodingDirectory(), 0700);
  while (s == kFileExists && suffix_ < 9) {
    ++suffix_;
    RemoveEncodingDirectory();
    s = env->MakeDirectory(EncodingDirectory(), 0700);
  }
  const std::string dir = EncodingDirectory();
  if (s != kOk) {
    *why = "the directory " + util::PrintablePath(dir) + " for the encoding could not be made (" +
           Describe(s) + ")";
    return kEncodingFailed;
  }
  s = CopyForEncoding(file, dir);
  if (s != kOk) {
    RemoveEncodingDirectory();
    *why = "its attached file " + util::PrintablePath(file.path) + " cannot be read (" + Describe(s) +
           ")";
    return kCannotExport;
  }
  const std::string program = UuencodeProgram();
  int code = 0;
  platform::Env::RunEnd ran = platform::Env::RunEnd::kExited;
  s = env->RunProgramFor(program, {"-s", file.disk_name, kUuencodeOutput}, dir, kUuencodeSeconds,
                         &code, &ran);
  end = kEncodingFailed;
  if (s != kOk) {
    *why = "the UUENCODE program " + util::PrintablePath(program) + " could not be started (" +
           Describe(s) + ")";
  } else if (ran == platform::Env::RunEnd::kInterrupted) {
    *why = "the run was asked to stop while UUENCODE was running";
    end = kInterrupted;
  } else if (ran == platform::Env::RunEnd::kTimedOut) {
    *why = "UUENCODE ran longer than a minute and was stopped";
  } else if (code != 0) {
    *why = "UUENCODE failed (exit status " + std::to_string(code) + ")";
  } else {
    end = ReadEncoderOutput(dir + "/" + kUuencodeOutput, lines, why);
  }
  RemoveEncodingDirectory();
  return end;
}

void StartAttachmentEncoding(const std::string& stem) {
  platform::Env* env = platform::CurrentEnv();
  stem_ = stem;
  temp_root_ = TempRoot();
  if (!exit_action_installed) {
    exit_action_installed = true;
    platform::InstallExitAction(RemoveEncodingDirectory);
  }
  // Directories of this installation's earlier processes that are gone.
  platform::DirSearch search;
  platform::DirEntry e;
  std::vector<std::string> stale;
  for (Status s = env->FindFirst(temp_root_ + "/" + Prefix() + "*",
                                 platform::kAttrDirectory | platform::kAttrHidden, &search, &e);
       s == kOk; s = env->FindNext(&search, &e)) {
    if ((e.attributes & platform::kAttrDirectory) == 0) continue;
    std::string pid = e.name.substr(std::min(e.name.size(), Prefix().size()));
    pid = pid.substr(0, pid.find('.'));
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const uint32_t n = static_cast<uint32_t>(std::strtoul(pid.c_str(), nullptr, 10));
    if (n != env->ProcessId() && env->ProcessExists(n)) continue;
    stale.push_back(temp_root_ + "/" + e.name);
  }
  for (const std::string& dir : stale) {
    FileInfo info;
    if (env->Stat(dir, false, &info) == kOk && info.kind == FileInfo::Kind::kDirectory && info.ours) {
      env->RemoveDirectory(dir);
    }
  }
  // Older versions encoded into the current directory.
  FileInfo tmp;
  if (env->Stat(kUuencodeOutput, false, &tmp) == kOk && tmp.OwnRegularFile()) {
    env->EraseEntry(kUuencodeOutput, tmp);
  }
}

}  // namespace vantor::exporter
