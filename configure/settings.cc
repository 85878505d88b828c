/*
 * Builds the configuration record from key=value settings and writes it without asking anything.
 * RunSettingsFile reads a bounded text, SettingsFromText splits it into settings, and RunSettings
 * hands them to ConfigFromSettings and turns a fault into an exit. ConfigFromSettings works in two
 * passes: it first sorts the settings into one slot per key, then takes the slots in the order of
 * the questions. Nothing is saved until both passes have succeeded.
 */
#include "configure/settings.h"

#include <cstdint>
#include <optional>

#include "configure/answers.h"
#include "configure/config_file.h"
#include "configure/keyboard.h"
#include "platform/env.h"
#include "platform/exit_actions.h"
#include "platform/path_map.h"
#include "platform/status.h"
#include "util/names.h"

namespace vantor::configure {

namespace {

// In the order of the dialogue's questions, which is the order in which
// faults are reported.
enum Key { kBbs, kNetmail, kDomain, kOwn, kGateway, kAttach, kUuencode, kKeyCount };

struct KeyInfo {
  const char* name;
  const char* meaning;  // for a missing key
};

// Indexed by Key, so the rows must stand in the order of the enum; the names are also what the
// lookup compares with.
constexpr KeyInfo kKeys[kKeyCount] = {
    {"bbs", "the directory of the BBS's CONFIG.SL2"},
    {"netmail", "the netmail directory"},
    {"domain", "the Internet domain"},
    {"own", "the BBS's FidoNet address, zone:net/node"},
    {"gateway", "the gateway's FidoNet address, zone:net/node"},
    {"attach", "yes or no"},
    {"uuencode", "the directory of UUENCODE"},
};

// Written out by hand; a key added to kKeys has to be added here too.
constexpr const char* kKeyList = "bbs, netmail, domain, own, gateway, attach and uuencode";

// A value given for a key, and the setting it came from.
struct Given {
  std::string value;
  // Points into the caller's list, which must outlive this and stay unchanged.
  const Setting* setting = nullptr;
};

SettingsCheck Fault(SettingsFault fault, const Setting* at, const std::string& text) {
  const std::string where = at == nullptr || at->place.empty() ? "" : at->place + ": ";
  return {fault, where + text};
}

std::string Quoted(const std::string& text) { return "\"" + util::PrintableName(text) + "\""; }

// zone:net/node, or zone:net/node.point with the point 0; each part a
// number as the dialogue takes one. A misplaced or missing separator is a
// usage error; a part that is no number stops as the dialogue stops at one.
SettingsCheck TakeAddress(const Given& given, util::FidoAddress* address) {
  const std::string& v = given.value;
  const Setting* at = given.setting;
  const size_t colon = v.find(':');
  const size_t slash = v.find('/');
  const size_t dot = v.find('.');
  // One colon, one slash and at most one dot; the positions compared next are then known to exist,
  // but for the dot.
  const bool one_each = colon != std::string::npos && v.find(':', colon + 1) == std::string::npos &&
                        slash != std::string::npos && v.find('/', slash + 1) == std::string::npos &&
                        (dot == std::string::npos || v.find('.', dot + 1) == std::string::npos);
  if (!one_each || slash < colon || (dot != std::string::npos && dot < slash)) {
    return Fault(SettingsFault::kUsage, at,
                 Quoted(at->text) + " is no address of the form zone:net/node");
  }
  // For "2:250/7" the colon is at 1, the slash at 5 and node_end is 7, which gives "2", "250" and
  // "7".
  const size_t node_end = dot == std::string::npos ? v.size() : dot;
  const struct {
    const char* name;
    std::string text;
    int16_t* field;
  } parts[] = {
      {"zone", v.substr(0, colon), &address->zone},
      {"net", v.substr(colon + 1, slash - colon - 1), &address->net},
      {"node", v.substr(slash + 1, node_end - slash - 1), &address->node},
  };
  // Parts are stored as they are read: "2:abc/7" has already set the zone to 2 when the net fails.
  for (const auto& part : parts) {
    if (NumberAnswer(part.text, *part.field) != kOk) {
      return Fault(SettingsFault::kNotANumber, at,
                   std::string("the ") + part.name + " " + Quoted(part.text) + " in " +
                       Quoted(at->text) + " is not a number; nothing was written");
    }
  }
  // The dialogue asks for no point and writes 0 there.
  int16_t point = 0;
  // The point text must be a number too, so "2:250/7." fails on its empty point while "1:1/31.$0"
  // passes.
  if (dot != std::string::npos) {
    const std::string text = v.substr(dot + 1);
    if (NumberAnswer(text, point) != kOk) {
      return Fault(SettingsFault::kNotANumber, at,
                   "the point " + Quoted(text) + " in " + Quoted(at->text) +
                       " is not a number; nothing was written");
    }
    if (point != 0) {
      return Fault(SettingsFault::kUsage, at,
                   Quoted(at->text) + " has a point; VANTOR.CFG holds node addresses (point 0)");
    }
  }
  address->point = 0;
  return {};
}

// yes or no in any case, or the number the attachment question takes.
SettingsCheck TakeAttach(const Given& given, bool* on) {
  if (platform::EqualsIgnoringCase(given.value, "yes")) {
    *on = true;
    return {};
  }
  if (platform::EqualsIgnoringCase(given.value, "no")) {
    *on = false;
    return {};
  }
  // "$7" reads as 7, which is not 1, so it turns attachments off; "maybe" is no number and stops
  // here.
  int16_t answer = 0;
  if (NumberAnswer(given.value, answer) != kOk) {
    return Fault(SettingsFault::kNotANumber, given.setting,
                 "the answer " + Quoted(given.value) + " in " + Quoted(given.setting->text) +
                     " is neither yes nor no, nor a number; nothing was written");
  }
  *on = AttachAnswerIsYes(answer);
  return {};
}

SettingsCheck Missing(Key key, const std::string& before = "") {
  return Fault(SettingsFault::kUnanswered, nullptr,
               before + "no " + kKeys[key].name + "= was given (" + kKeys[key].meaning + ")");
}

}  // namespace

SettingsCheck ConfigFromSettings(const std::vector<Setting>& settings,
                                 exporter::ExporterConfig* config) {
  *config = exporter::ExporterConfig();
  // An empty optional means the key was not given; "bbs=" fills its slot with an empty text, which
  // is a valid answer.
  std::optional<Given> given[kKeyCount];
  for (const Setting& setting : settings) {
    // The first = divides key and value, so "domain=#x=y" has the value "#x=y".
    const size_t eq = setting.text.find('=');
    if (eq == std::string::npos) {
      return Fault(SettingsFault::kUsage, &setting,
                   Quoted(setting.text) + " is no key=value setting");
    }
    const std::string name = setting.text.substr(0, eq);
    // Names must match to the letter: "BBS" and "attach " run through to kKeyCount and are
    // unknown.
    int key = 0;
    while (key < kKeyCount && name != kKeys[key].name) ++key;
    if (key == kKeyCount) {
      return Fault(SettingsFault::kUsage, &setting,
                   "unknown key " + Quoted(name) + " in " + Quoted(setting.text) +
                       "; the keys are " + kKeyList);
    }
    if (given[key]) {
      return Fault(SettingsFault::kUsage, &setting,
                   name + "= is given twice: " + Quoted(given[key]->setting->text) + " and " +
                       Quoted(setting.text));
    }
    const std::string value = setting.text.substr(eq + 1);
    // No typed line holds these; on the command line they can only be a
    // mistake, and the value would not be what it looks like.
    if (value.find_first_of(std::string("\r\n") + Keyboard::kCtrlZ) != std::string::npos) {
      return Fault(SettingsFault::kUsage, &setting,
                   "the value of " + name + "= holds a line end or Ctrl-Z, which no answer can");
    }
    // The dialogue keeps the first 255 characters of a longer line; a
    // setting cut without a word would be another directory.
    if (value.size() > kMaxAnswer) {
      return Fault(SettingsFault::kUsage, &setting,
                   "the value of " + name + "= is " + std::to_string(value.size()) +
                       " characters long; VANTOR.CFG holds at most " +
                       std::to_string(kMaxAnswer));
    }
    // setting is a reference into settings, so the stored address stays good after the loop.
    given[key] = Given{value, &setting};
  }

  // attach may be left out, and uuencode depends on it; both are settled below. All five keys are
  // looked for before an address is read, so a missing own is reported ahead of a malformed
  // gateway.
  for (const Key key : {kBbs, kNetmail, kDomain, kOwn, kGateway}) {
    if (!given[key]) return Missing(key);
  }
  config->BbsPath = given[kBbs]->value;
  config->NetmailPath = given[kNetmail]->value;
  config->Domain = given[kDomain]->value;
  SettingsCheck check = TakeAddress(*given[kOwn], &config->OwnAddr);
  if (check.fault != SettingsFault::kNone) return check;
  check = TakeAddress(*given[kGateway], &config->GatewayAddr);
  if (check.fault != SettingsFault::kNone) return check;

  bool attach = false;
  if (given[kAttach]) {
    check = TakeAttach(*given[kAttach], &attach);
    if (check.fault != SettingsFault::kNone) return check;
  }
  if (attach && !given[kUuencode]) return Missing(kUuencode, "attachments are on, but ");
  // The dialogue does not ask for the directory then; a given one would
  // be dropped without a word.
  if (!attach && given[kUuencode]) {
    return Fault(SettingsFault::kUsage, given[kUuencode]->setting,
                 Quoted(given[kUuencode]->setting->text) +
                     " is given, but attachments are off; uuencode= goes with attach=yes");
  }
  // The slot is opened only with attach on, when the check above has found it filled.
  SetAttachments(*config, attach, attach ? given[kUuencode]->value : "");
  return {};
}

std::vector<Setting> SettingsFromText(const std::string& text, const std::string& name) {
  std::vector<Setting> settings;
  Keyboard lines(text);
  for (size_t number = 1;; ++number) {
    bool no_line = false;
    // With the length of the whole text as the limit no line is cut, so an overlong value reaches
    // ConfigFromSettings and is refused there.
    std::string line = lines.ReadLine(text.size(), &no_line);
    if (no_line) break;
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    // number counts skipped lines too, so it matches the line in an editor. Blanks at the front
    // stay: " bbs=/a" has the key " bbs", which is unknown.
    settings.push_back({std::move(line), "line " + std::to_string(number) + " of " + name});
  }
  return settings;
}

void UsageStop(const std::string& text) {
  platform::CurrentEnv()->ErrorLine("vantorcf: " + text + " (vantorcf --help tells the usage)");
  platform::Terminate(kExitUsage);
}

void RunSettings(const std::vector<Setting>& settings, const std::string& path) {
  exporter::ExporterConfig config;
  const SettingsCheck check = ConfigFromSettings(settings, &config);
  // The faults have no break: their calls end the program, which keeps the save below from running
  // after one.
  switch (check.fault) {
    case SettingsFault::kNone:
      break;
    case SettingsFault::kUsage:
      UsageStop(check.message);
    case SettingsFault::kUnanswered:
      platform::CurrentEnv()->ErrorLine("vantorcf: " + check.message + "; " + NotWrittenNote(path));
      platform::Terminate(kExitNeedsSysop);
    case SettingsFault::kNotANumber:
      platform::RunTimeError(kInvalidNumber, check.message);
  }
  WarnOfDomain(config.Domain);
  SaveConfiguration(config, path);
}

void RunSettingsFile(const std::string& from, const std::string& path) {
  platform::Env* env = platform::CurrentEnv();
  const bool from_input = from == "-";
  const std::string name = from_input ? "standard input" : util::PrintableName(from);
  std::string text;
  // One byte past the limit tells a file that is too long; an endless
  // stream is not read to its end.
  if (from_input) {
    // Bytes are taken raw here; Ctrl-Z gets its meaning only in SettingsFromText, so what follows
    // it still counts towards the limit.
    for (int c = env->ConsoleReadChar(); c >= 0 && text.size() <= kMaxSettingsText;
         c = env->ConsoleReadChar()) {
      text.push_back(static_cast<char>(c));
    }
  } else {
    platform::Handle h = platform::kNoHandle;
    Status s = env->Open(from, platform::kModeReadDenyNone, &h);
    const std::string on_file =
        "on file " + util::PrintableName(platform::NamePath(env, from)) + "; nothing was written";
    if (s != kOk) platform::RunTimeError(s, on_file);
    char block[4096];
    uint32_t got = 0;
    // Sixteen full blocks make exactly 65536 bytes, still within the limit; one more read then
    // finds either the end or a byte too many.
    while (text.size() <= kMaxSettingsText) {
      s = env->Read(h, block, sizeof block, &got);
      if (s != kOk || got == 0) break;
      text.append(block, got);
    }
    // Closed before the status is looked at, because a failed read stops the program.
    env->Close(h);
    if (s != kOk) platform::RunTimeError(s, on_file);
  }
  // Refused as a whole before any line is parsed, so a cut-off text is not taken for a complete
  // list.
  if (text.size() > kMaxSettingsText) {
    UsageStop(name + " is longer than " + std::to_string(kMaxSettingsText) +
              " bytes, too long for a list of settings");
  }
  RunSettings(SettingsFromText(text, name), path);
}

}  // namespace vantor::configure
