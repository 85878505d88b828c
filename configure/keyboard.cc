/*
 * Turns console or text input into answers. Characters come from ReadChar, Next settles line ends
 * and the end of the input, and ReadLine and ReadNumber build answers on top of Next, so the rules
 * for CR LF and Ctrl-Z live in one place.
 */
#include "configure/keyboard.h"

#include "platform/env.h"
#include "platform/exit_actions.h"
#include "util/names.h"
#include "util/text.h"

namespace vantor::configure {

namespace {

bool IsLineEnd(int c) { return c == '\n' || c == '\r'; }

}  // namespace

int Keyboard::ReadChar() {
  if (!from_text_) return platform::CurrentEnv()->ConsoleReadChar();
  if (text_pos_ >= text_.size()) return kEndOfInput;
  // The cast keeps a byte such as 0xFF at 255; as a negative char it would pass for the end of the
  // input.
  return static_cast<unsigned char>(text_[text_pos_++]);
}

int Keyboard::Next() {
  if (ended_) return kEndOfInput;
  int c = ReadChar();
  if (after_cr_) {
    after_cr_ = false;
    if (c == '\n') c = ReadChar();
  }
  if (c < 0 || c == kCtrlZ) {
    ended_ = true;
    return kEndOfInput;
  }
  if (c == '\r') after_cr_ = true;
  return c & 0xFF;
}

std::string Keyboard::ReadLine(size_t max, bool* no_line) {
  std::string line;
  int c = Next();
  // Only the first character decides: "abc" without a line end is still a line.
  if (no_line != nullptr) *no_line = c == kEndOfInput;
  for (; c != kEndOfInput && !IsLineEnd(c); c = Next()) {
    // Characters past max are read but dropped, so the next answer starts on its own line.
    if (line.size() < max) line.push_back(static_cast<char>(c));
  }
  return line;
}

void AskText(Keyboard& keyboard, const std::string& prompt,
             std::string& field) {
  platform::CurrentEnv()->ConsoleWrite(prompt);
  bool no_line = false;
  field = keyboard.ReadLine(kMaxAnswer, &no_line);
  if (no_line) keyboard.MarkUnanswered();
}

Status ReadNumber(Keyboard& keyboard, int16_t& field, std::string* typed) {
  int c = keyboard.Next();
  while (c != Keyboard::kEndOfInput && c <= ' ') c = keyboard.Next();
  if (c == Keyboard::kEndOfInput) {
    keyboard.MarkUnanswered();
    // kOk with 0 lets the dialogue go on; the mark is what tells it from a typed 0.
    field = 0;
    return kOk;
  }
  std::string text(1, static_cast<char>(c));
  bool line_done = false;
  while (text.size() < kMaxNumberText) {
    c = keyboard.Next();
    if (c == Keyboard::kEndOfInput || c <= ' ') {
      line_done = c == Keyboard::kEndOfInput || IsLineEnd(c);
      break;
    }
    text.push_back(static_cast<char>(c));
  }
  // After a blank or the 32nd character the line end is still unread; after a line end, discarding
  // would eat the next answer.
  if (!line_done) keyboard.DiscardLine();

  const Status s = NumberAnswer(text, field);
  if (s != kOk && typed != nullptr) *typed = text;
  return s;
}

void AskNumber(Keyboard& keyboard, const std::string& prompt, int16_t& field) {
  platform::CurrentEnv()->ConsoleWrite(prompt);
  std::string typed;
  const Status s = ReadNumber(keyboard, field, &typed);
  if (s != kOk) {
    platform::RunTimeError(s, "the answer \"" + util::PrintableName(typed) + "\" to \"" +
                                  util::TrimTrailing(prompt, ' ') +
                                  "\" is not a number; nothing was written");
  }
}

}  // namespace vantor::configure
