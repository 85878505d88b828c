/*
 * Asks the setup questions on the console one after another, gathers the answers in one record and
 * saves it. AskConfiguration fills the record field by field through AskText and AskNumber, which
 * share a single Keyboard, so the state of the input carries over from one question to the next.
 * RunConfiguration looks only afterwards whether the input ran out, and saves the record only when
 * it did not.
 */
#include "configure/dialogue.h"

#include <string>

#include "configure/answers.h"
#include "configure/config_file.h"
#include "platform/env.h"
#include "platform/exit_actions.h"

namespace vantor::configure {

namespace {

// The maker's notice follows the title; the example own address is 1:100/42.
constexpr const char* kTitle =
    "VANTOR v4.0 Configuration Program.  (C) The Vantor Project";
constexpr const char* kNetPrompt =
    "Enter your network net (ex: 100 for 1:100/42): ";
constexpr const char* kNodePrompt =
    "Enter your network node (ex: 42 for 1:100/42); ";

void WriteLine(const std::string& text) {
  platform::Env* env = platform::CurrentEnv();
  env->ConsoleWrite(text);
  env->ConsoleWrite("\n");
}

}  // namespace

// Running out of input does not break off the questions: with nothing left, the texts come back
// empty and the numbers 0, and the caller learns of it from keyboard.unanswered().
exporter::ExporterConfig AskConfiguration(Keyboard& keyboard) {
  platform::Env* env = platform::CurrentEnv();
  exporter::ExporterConfig config;

  env->ConsoleClear();
  WriteLine(kTitle);
  WriteLine("");
  WriteLine("");

  AskText(keyboard, "Enter path to config.sl2 file (ex: C:\\SLBBS): ",
          config.BbsPath);
  AskText(keyboard, "Enter path to netmail messages (ex: C:\\MSGS\\NETMAIL): ",
          config.NetmailPath);

  WriteLine("Enter your Internet domain name: ");
  WriteLine("    Examples: ");
  WriteLine("         @vantor.example.com ");
  WriteLine("         %vantor@gateway.example.com ");
  AskText(keyboard, ":> ", config.Domain);
  WarnOfDomain(config.Domain);

  AskNumber(keyboard, "Enter your network zone (ex: 1 for FIDO): ",
            config.OwnAddr.zone);
  AskNumber(keyboard, kNetPrompt, config.OwnAddr.net);
  // This prompt ends in a semicolon.
  AskNumber(keyboard, kNodePrompt, config.OwnAddr.node);
  // The point is not asked for; node addresses carry 0 there.
  config.OwnAddr.point = 0;

  AskNumber(keyboard, "Enter the Gateway zone (ex: 1 for 1:1/31): ",
            config.GatewayAddr.zone);
  AskNumber(keyboard, "Enter the Gateway net (ex: 1 for 1:1/31): ",
            config.GatewayAddr.net);
  AskNumber(keyboard, "Enter the gateway node (ex: 31 for 1:1/31): ",
            config.GatewayAddr.node);
  config.GatewayAddr.point = 0;

  WriteLine("Do you wish to enable file attaches?");
  WriteLine("          (1) Yes ");
  WriteLine("          (2) No ");
  int16_t attach = 0;
  AskNumber(keyboard, ":> ", attach);
  // An end of input leaves attach at 0, which is not yes, so the directory is then not asked for
  // and SetAttachments gets the empty text.
  std::string uuencode;
  if (AttachAnswerIsYes(attach)) {
    AskText(keyboard, "Enter path to UUENCODE/UUDECODE (ex: C:\\UTILITY): ", uuencode);
  }
  SetAttachments(config, AttachAnswerIsYes(attach), uuencode);
  return config;
}

void RunConfiguration(const std::string& path) {
  Keyboard keyboard;
  const exporter::ExporterConfig config = AskConfiguration(keyboard);
  // A script that ran short would otherwise replace good settings with
  // empty ones.
  if (keyboard.unanswered()) {
    platform::CurrentEnv()->ErrorLine(
        platform::ProgramName() +
        ": the input ended before every question was answered; " + NotWrittenNote(path));
    platform::Terminate(kExitNeedsSysop);
  }
  // Saved before the wait for RETURN, so input that ends at this last prompt no longer matters.
  SaveConfiguration(config, path);
  platform::CurrentEnv()->ConsoleWrite("Press RETURN..... ");
  keyboard.DiscardLine();
}

}  // namespace vantor::configure
