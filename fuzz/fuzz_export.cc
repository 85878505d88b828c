// LoadExporterConfig and the outbound conversion (ExportMessage: PrepareExport
// and the netmail write) over an arbitrary VANTOR.CFG, message header and
// text. Input: the container of fuzz/README.md with four files in this
// order: VANTOR.CFG, the 256-byte MessageHeader (cut or zero-padded), the
// MAIL.MSG text file, and what the UUENCODE program writes into VANTOR.TMP
// when the conversion runs it.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "exporter/attachment.h"
#include "exporter/export_message.h"
#include "exporter/exporter_run.h"
#include "fuzz/fuzz_installation.h"
#include "fuzz/fuzz_support.h"
#include "host/host_config.h"
#include "host/message_base.h"
#include "host/subboard_directory.h"
#include "host/user_files.h"
#include "msgstore/fido_msg_dir.h"
#include "msgstore/stored_msg_header.h"

using namespace vantor;
using platform::MemEnv;

namespace {

// The attachment is looked up on the host disk before it is opened, so
// drive C: stands for a scratch directory that holds the installation's
// attached file (and nothing is ever written there).
const std::string& DriveRoot() {
  static const std::string* root = [] {
    auto* r = new std::string(fuzz::MakeScratchDir());
    if (r->empty()) fuzz::Fail("no scratch directory");
    std::string dir = *r;
    for (const char* part : {"/SLBBS", "/FILES", "/ATTACH"}) {
      dir += part;
      ::mkdir(dir.c_str(), 0755);
    }
    std::ofstream(dir + "/FILE.ZIP") << "attached file\r\n";
    std::atexit([] { fuzz::RemoveTree(*root); });
    return r;
  }();
  return *root;
}

std::string DirKey(const std::string& dir) {
  std::string k = MemEnv::Key(dir);
  if (!k.empty() && k.back() != '\\' && k.back() != ':') k += '\\';
  return k;
}

// The netmail a conversion wrote: no control line but the store's own, and
// no tear line before the tagline, whatever the BBS text held. What the
// encoder wrote after the tagline is data, kept as it is but for a ^A.
void CheckNetmail(const std::string& file) {
  const size_t start = msgstore::kStoredMsgHeaderSize;
  if (file.size() < start) fuzz::Fail("a netmail file shorter than its header");
  const std::string text = file.substr(start);
  size_t at = 0;
  bool first_body = true;
  bool past_tagline = false;
  while (at < text.size() && text[at] != '\0') {
    size_t end = text.find('\r', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    if (line.find('\1') != std::string::npos) {
      const bool known = line.rfind("\1INTL ", 0) == 0 || line.rfind("\1TOPT ", 0) == 0 ||
                         line.rfind("\1FMPT ", 0) == 0;
      if (!known || line.find('\1', 1) != std::string::npos) {
        fuzz::Fail("a control line the store did not write: " + line);
      }
    } else {
      if (first_body && line.rfind("To: ", 0) != 0) fuzz::Fail("the body does not begin with To:");
      first_body = false;
      if (!past_tagline && (line == "---" || line.rfind("--- ", 0) == 0)) fuzz::Fail("a tear line in the body");
      past_tagline |= line == std::string(" -= ") + exporter::kProgramTitle + "  " + exporter::kMakersNotice + " =- ";
    }
    at = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> files = fuzz::SplitInput(data, size, 4);
  MemEnv env;
  fuzz::LoadInstallation(env);
  env.env_vars["VANTOR_DRIVE_C"] = DriveRoot();
  env.PutFile("VANTOR.CFG", files[0]);
  env.AddDirectory("/tmp");
  env.PutFile(fuzz::kMailMsg, files[2]);
  env.run_program = [&](const std::string&, const std::vector<std::string>& args,
                        const std::string& dir, int* code) {
    const std::string out = args.size() >= 3 ? args[2] : exporter::kUuencodeOutput;
    env.PutFile(dir.empty() ? out : dir + "\\" + out, files[3]);
    *code = 0;
    return platform::Env::RunEnd::kExited;
  };
  host::MessageHeader header;
  std::copy_n(files[1].begin(), std::min(files[1].size(), header.kSize), header.bytes.begin());

  fuzz::RunGuarded(env, [&] {
    env.ResetCounters();
    exporter::LoadExporterConfig();
    fuzz::CheckReads(env, "LoadExporterConfig", 2, exporter::kExporterConfigSize);
    fuzz::CheckChanges(env, "LoadExporterConfig", [](const MemEnv::Change&) { return false; });
    exporter::GatewayAddress = exporter::LoadedConfig.GatewayAddr;
    exporter::OwnAddress = exporter::LoadedConfig.OwnAddr;
    host::SetBbsHome(fuzz::kBbsHome);
    if (!host::OpenHostConfig(host::kConfigPart)) fuzz::Fail("the installation's CONFIG.SL2 did not open");
    host::OpenUserFiles();
    host::OpenDirectory(host::kSubboards, "");
    if (!host::OpenBase("MAIL", host::CurrentBase, host::DefaultOpenParts)) return;

    const std::string netmail = DirKey(exporter::NetmailDirectory());
    // The encoding's own directory, under /tmp.
    const std::string encoding = MemEnv::Key("/tmp/vantor-");
    env.ResetCounters();
    std::string why;
    const uint8_t result = exporter::ExportMessage(header, &why);
    // The text's blocks once each, the attached file's open, VANTOR.TMP.
    const uint64_t blocks = files[2].size() / 256 + 1;
    fuzz::CheckReads(env, "ExportMessage", 3 * blocks + 16, 2 * files[2].size() + files[3].size() + 4096);
    std::string written;
    fuzz::CheckChanges(env, "ExportMessage", [&](const MemEnv::Change& c) {
      if (c.path.rfind(encoding, 0) == 0) return true;
      if (c.kind == MemEnv::ChangeKind::kRename && MemEnv::DirOf(c.other) != netmail) return false;
      if ((c.kind == MemEnv::ChangeKind::kCreate || c.kind == MemEnv::ChangeKind::kRename) &&
          MemEnv::DirOf(c.kind == MemEnv::ChangeKind::kRename ? c.other : c.path) == netmail) {
        written = c.kind == MemEnv::ChangeKind::kRename ? c.other : c.path;
      }
      return MemEnv::DirOf(c.path) == netmail;
    });
    fuzz::Trace("export: " + std::to_string(result) + " " + why + " -> " + written);
    if (result == 0) {
      if (written.empty() || !env.HasFile(written)) fuzz::Fail("an export that wrote no netmail file");
      CheckNetmail(env.FileBytes(written));
    } else if (why.empty()) {
      fuzz::Fail("a refused export without a reason");
    }
    env.ResetCounters();
  });
  return 0;
}
