/*
 * Builds a BBS installation below a test directory, runs the built vantor there as a separate
 * process, and compares the files before and after. The constructor makes the drive root "c", the
 * working directory "run" and a "scratch" directory; tests then adjust the config, messages and
 * encoder in memory. Write puts all of that on disk, so it has to come after those changes and
 * before a run. Run, RunAsNobody and Start share one command line, working directory and
 * environment. Snapshots cover "c" and "run" but not "scratch", so a mark that an encoder leaves
 * there is not taken for a change.
 */
#include "testing/exporter/run_site_test_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "exporter/export_message.h"
#include "exporter/export_step.h"
#include "host/host_config.h"
#include "host/message_base.h"
#include "host/subboard_directory.h"
#include "host/user_files.h"
#include "platform/status.h"

namespace vantor::exporter::testing {

namespace fs = std::filesystem;
using bbsfixture::FileKind;

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The lines that begin with prefix, by the message number after it, with
// what follows the number.
std::map<int32_t, std::string> LinesByNumber(const std::string& out, const std::string& prefix) {
  // With prefix "Message ", the line "Message 12 left" gives 12 -> " left". A second line with the
  // same number replaces the first, and std::stoi throws if no number follows the prefix.
  std::map<int32_t, std::string> found;
  for (const std::string& line : SplitLines(out)) {
    if (line.rfind(prefix, 0) != 0) continue;
    size_t end = 0;
    const int32_t n = std::stoi(line.substr(prefix.size()), &end);
    found[n] = line.substr(prefix.size() + end);
  }
  return found;
}

void WriteScript(const std::string& path, const std::string& text) {
  WriteBytes(path, text);
  ::chmod(path.c_str(), 0755);
}

namespace {

void Walk(const std::string& root, const std::string& rel, Tree* out) {
  for (const auto& e : fs::directory_iterator(root + rel)) {
    const std::string sub = rel + "/" + e.path().filename().string();
    struct stat st;
    // lstat, so that a symbolic link is described as itself and a link to a directory is not
    // walked into.
    ASSERT_EQ(::lstat((root + sub).c_str(), &st), 0) << sub;
    Entry entry;
    entry.dir = S_ISDIR(st.st_mode);
    entry.mode = st.st_mode;
    // A directory's size is the file system's own bookkeeping and would differ without any visible
    // change, so it is held at 0.
    entry.size = entry.dir ? 0 : st.st_size;
    entry.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    if (!entry.dir) entry.bytes = ReadBytes(root + sub);
    (*out)[sub] = entry;
    if (entry.dir) Walk(root, sub, out);
  }
}

}  // namespace

Tree Snapshot(const std::string& root) {
  Tree tree;
  Walk(root, "", &tree);
  return tree;
}

// "" when equal; else every path that is new, gone or different.
std::string CompareTrees(const Tree& now, const Tree& before) {
  std::string diff;
  for (const auto& [path, entry] : before) {
    auto it = now.find(path);
    if (it == now.end()) {
      diff += " gone: " + path + ";";
    } else if (!(it->second == entry)) {
      diff += " changed: " + path +
              (it->second.bytes != entry.bytes ? " (bytes)" : " (size, mode or time)") + ";";
    }
  }
  for (const auto& [path, entry] : now) {
    if (!before.count(path)) diff += " new: " + path + ";";
  }
  return diff;
}

// The initializers lean on the declaration order in the class: dir_ exists before root_ is taken
// from it, and root_ before bbs_ is built on it.
RunSite::RunSite() : root_(dir_.Sub("c")), bbs_(root_) {
  mail_ = &AddSiteMail(bbs_);
  dir_.MakeDir("run");
  dir_.MakeDir("scratch");
  config = SiteConfig();
}

std::string RunSite::BaseDir() const {
  return fs::path(bbs_.HostPath(FileKind::kHdr, "MAIL")).parent_path();
}
std::string RunSite::Hdr() const { return bbs_.HostPath(FileKind::kHdr, "MAIL"); }

bbsfixture::MessageSpec& RunSite::Outbound(const std::string& from, const std::string& subject,
                                           std::vector<bbsfixture::TextLine> lines, int32_t number) {
  bbsfixture::MessageSpec& m = mail_->AddMessage(from, "UUCP", subject, std::move(lines));
  m.mail_kind = bbsfixture::kMailOutbound;
  m.number = number;
  return m;
}

void RunSite::UseMarkingEncoder() {
  UseScript("#!/bin/sh\n: > '" + Mark("encoder.ran") + "'\nbase64 \"$2\" > \"$3\"\n");
}

// C:\TOOLS is TOOLS below the drive root. The config changes here reach a run through VANTOR.CFG,
// so call this before Write.
void RunSite::UseScript(const std::string& text) {
  fs::create_directories(root_ + "/TOOLS");
  WriteScript(root_ + "/TOOLS/UUENCODE", text);
  config.UuencodePath = "C:\\TOOLS";
  config.AttachEnabled = 1;
}

void RunSite::Write() {
  ASSERT_EQ(bbs_.Write(), kOk) << bbs_.error();
  fs::create_directories(NetmailDir());
  if (write_config) WriteBytes(RunDir() + "/VANTOR.CFG", ConfigBytes(config));
}

Tree RunSite::Snapshot() const {
  Tree tree;
  for (const std::string& part : {std::string("c"), std::string("run")}) {
    // Paths from the walk begin with a slash, so "c" and "/NETMAIL" join to "c/NETMAIL". The
    // testing:: is needed because the member Snapshot hides the free function.
    for (auto& [path, entry] : testing::Snapshot(dir_.Sub(part))) tree[part + path] = entry;
  }
  return tree;
}

std::vector<std::pair<std::string, std::string>> RunSite::Env() const {
  auto env = bbs_.Environment();
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  return env;
}

std::vector<std::string> RunSite::Argv(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {platform::BuiltProgram("vantor")};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

platform::ProcessResult RunSite::Run(const std::vector<std::string>& args) const {
  return platform::RunTestProcess(Argv(args), RunDir(), "", Env());
}

namespace {

std::string Setpriv() {
  for (const char* path : {"/usr/bin/setpriv", "/bin/setpriv"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return "";
}

}  // namespace

// Changing to another user id takes root, and the change itself is left to setpriv.
bool CanRunAsNobody() { return ::geteuid() == 0 && !Setpriv().empty(); }

void RunSite::OpenToAll() const {
  ::chmod(dir_.path().c_str(), 0755);
  for (const auto& e : fs::recursive_directory_iterator(dir_.path())) {
    struct stat st;
    // chmod follows symbolic links and would alter the target, so links are passed over.
    if (::lstat(e.path().c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
    // Anything executable stays so: a 0755 script becomes 0777, while 0644 data becomes 0666.
    const bool runs = S_ISDIR(st.st_mode) || (st.st_mode & 0111) != 0;
    ::chmod(e.path().c_str(), runs ? 0777 : 0666);
  }
}

platform::ProcessResult RunSite::RunAsNobody(const std::vector<std::string>& args) const {
  // setpriv drops the user, the group and the supplementary groups, then executes the words after
  // its options; groups kept from root could still grant access.
  std::vector<std::string> argv = {Setpriv(), "--reuid=65534", "--regid=65534", "--clear-groups"};
  for (const std::string& a : Argv(args)) argv.push_back(a);
  return platform::RunTestProcess(argv, RunDir(), "", Env());
}

std::unique_ptr<BackgroundProcess> RunSite::Start(const std::vector<std::string>& args) const {
  return std::make_unique<BackgroundProcess>(Argv(args), RunDir(), Env());
}

size_t RunSite::NetmailCount() const { return NetmailFiles(NetmailDir()).size(); }

// Opens the installation inside the test process, in the order config, users, subboards, base, and
// lets PrepareSteps work the name out. The result is empty if MAIL does not open. The layers are
// reset before, so that nothing from an earlier test counts, and again while the environment
// variables are still set.
std::string RunSite::OwnScratchName() const {
  ResetLayers();
  std::string name;
  {
    host::ScopedEnvVars vars;
    for (const auto& [k, v] : Env()) vars.Set(k, v);
    host::SetBbsHome(config.BbsPath);
    host::OpenHostConfig(host::kConfigPart);
    host::OpenUserFiles();
    host::OpenDirectory(host::kSubboards, "");
    if (host::OpenBase("MAIL", host::CurrentBase, host::DefaultOpenParts)) {
      PrepareSteps();
      name = RunNumbering.scratchName;
    }
    ResetLayers();
  }
  return name;
}

}  // namespace vantor::exporter::testing
