#include "exporter/netmail_access.h"

#include <cstdio>
#include <string>

#include "exporter/exporter_run.h"
#include "exporter/run_report.h"
#include "platform/env.h"
#include "platform/path_map.h"
#include "util/names.h"

namespace vantor::exporter {

void WarnIfTheMailerCannotMarkNetmail() {
  platform::Env* env = platform::CurrentEnv();
  // As configured, without the separator the store adds.
  const std::string dir = LoadedConfig.NetmailPath.empty() ? "." : LoadedConfig.NetmailPath;
  platform::FileInfo info;
  if (env->Stat(dir, true, &info) != kOk || !info.owners_kept ||
      info.kind != platform::FileInfo::Kind::kDirectory) {
    return;
  }
  const platform::Env::Identity id = env->ProcessIdentity();
  // Our own directory, or root's, whom no permission stops.
  if (info.owner == id.user || info.owner == 0) return;
  // What a file made there gets: the directory's group when it is setgid,
  // and the shared mode less the umask.
  const uint32_t group = (info.mode & 02000) != 0 ? info.group : id.group;
  const uint32_t mode = platform::kModeShared & ~id.umask & 0777;
  if ((mode & 0002) != 0) return;
  if ((mode & 0020) != 0) {
    if (env->UserInGroup(info.owner, group)) return;
    if (group == info.group && (info.mode & 0020) != 0) return;
  }
  char shown_mode[8];
  std::snprintf(shown_mode, sizeof shown_mode, "%04o", mode);
  WarnLine("the netmail directory " + util::PrintableName(platform::NamePath(env, dir)) +
           " belongs to user " + std::to_string(info.owner) +
           ", who cannot change the netmail this run writes there (mode " + shown_mode +
           ", group " + std::to_string(group) +
           "), and neither can a group that may write the directory: the mailer may be unable "
           "to mark it sent and send it again. Run vantor as that user, or give the directory "
           "the setgid bit and a group both share with write access, and run vantor with "
           "umask 002 (see the README)");
}

}  // namespace vantor::exporter
