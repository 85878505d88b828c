/*
 * Turns the loaded configuration into text: SettingsLines builds one padded row a setting and
 * SettingsWarnings tests the domain, and both return strings and print nothing themselves. They
 * read the globals LoadedConfig, LoadedConfigName and ExportParameters at the time of the call, so
 * these must be filled first. Derived values come from shared helpers such as ReplyAddress and
 * RecipientName, not from rules repeated here.
 */
#include "exporter/settings_view.h"

#include <algorithm>

#include "exporter/attachment.h"
#include "exporter/export_message.h"
#include "exporter/exporter_run.h"
#include "platform/env.h"
#include "platform/path_map.h"
#include "util/fido_address.h"
#include "util/names.h"

namespace vantor::exporter {

namespace {

// A directory as the run reaches it: its DOS form and its host path.
std::string Place(const std::string& dos) {
  if (dos.empty()) return "(empty: the current directory)";
  return util::PrintableName(platform::NamePath(platform::CurrentEnv(), dos));
}

std::string Row(const std::string& name, const std::string& value) {
  std::string row = "  " + name + ":";
  // Pads to 22 characters so that the values line up: "  domain:" has 9 and gets 13 spaces. A
  // label too long for the column still gets one space.
  row.resize(std::max<size_t>(row.size() + 1, 22), ' ');
  return row + value;
}

}  // namespace

std::vector<std::string> SettingsLines() {
  const ExporterConfig& config = LoadedConfig;
  std::vector<std::string> lines;
  lines.push_back("Settings of " + LoadedConfigName + ":");
  // An empty BBS directory leaves the choice to SLBBS, as the run does.
  std::string bbs = config.BbsPath;
  std::string bbs_note;
  if (bbs.empty()) {
    std::string home;
    // A variable that is set but empty counts as not set; bbs then stays empty and the row says
    // so.
    if (platform::CurrentEnv()->GetEnvVar("SLBBS", &home) && !home.empty()) {
      bbs = home;
      bbs_note = " (empty in the file: SLBBS)";
    }
  }
  lines.push_back(Row("BBS directory", bbs.empty() ? "(empty, and SLBBS is not set)" : Place(bbs) + bbs_note));
  lines.push_back(Row("netmail directory", Place(config.NetmailPath)));
  // A sample sender is run through ReplyAddress, so that the row shows exactly how name and domain
  // join.
  lines.push_back(Row("domain", "\"" + util::PrintableName(config.Domain) + "\"; replies go to " +
                                   util::PrintableName(ReplyAddress("Ines Jansen", config.Domain))));
  lines.push_back(Row("own address", util::FormatFidoAddress(config.OwnAddr)));
  lines.push_back(Row("gateway", util::FormatFidoAddress(config.GatewayAddr)));
  lines.push_back(Row("attachments", config.AttachEnabled != 0
                                         ? "sent, encoded by " + Place(UuencodeProgram())
                                         : "not sent"));
  lines.push_back(Row("addressee", util::PrintableName(RecipientName(nullptr)) +
                                       (ExportParameters.empty() ? " (no -T given)" : " (-T)")));
  return lines;
}

std::vector<std::string> SettingsWarnings() {
  std::vector<std::string> warnings;
  if (DomainJoinsTheName(LoadedConfig.Domain)) warnings.push_back(DomainWarning(LoadedConfig.Domain));
  return warnings;
}

}  // namespace vantor::exporter
