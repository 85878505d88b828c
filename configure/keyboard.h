// Answers typed at vantorcf's questions: standard input, read a line at a
// time through the platform console. Character 26 (Ctrl-Z) ends the input
// as the end of the stream does, and the input stays ended after either.
// A settings file is read by the same rules, from its text.
#ifndef VANTOR_CONFIGURE_KEYBOARD_H_
#define VANTOR_CONFIGURE_KEYBOARD_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "configure/answers.h"
#include "platform/status.h"

namespace vantor::configure {

class Keyboard {
 public:
  static constexpr int kEndOfInput = -1;
  static constexpr char kCtrlZ = 26;

  // Standard input.
  Keyboard() = default;
  // The characters of text, as if they were typed.
  explicit Keyboard(std::string text) : text_(std::move(text)), from_text_(true) {}

  // The next character (0 to 255), or kEndOfInput. A line ends at LF, CR or
  // CR LF; the LF of a CR LF pair is passed over here.
  int Next();
  bool ended() const { return ended_; }

  // Whether a question met the end of the input before any answer, so that
  // it took an empty text or 0 without the sysop typing it.
  bool unanswered() const { return unanswered_; }
  void MarkUnanswered() { unanswered_ = true; }

  // The rest of the current line without its line end, of which at most
  // max characters are kept; the line end is consumed. *no_line tells
  // whether the input had already run out, so that there was no line.
  std::string ReadLine(size_t max, bool* no_line = nullptr);
  // Consumes the rest of the current line, its line end included.
  void DiscardLine() { ReadLine(0); }

 private:
  bool ended_ = false;
  bool unanswered_ = false;
  // The last character was a CR: an LF right after it belongs to it. It is
  // dropped when the next character is read rather than looked for at once,
  // which would wait for another line at an interactive console.
  bool after_cr_ = false;
  std::string text_;
  size_t text_pos_ = 0;
  bool from_text_ = false;

  int ReadChar();
};

// Writes the prompt (no line end) and stores the rest of the input line,
// its first 255 characters, as typed. An empty line or the end of the
// input gives an empty text.
void AskText(Keyboard& keyboard, const std::string& prompt,
             std::string& field);

// Reads a number as AskNumber does, after its prompt: characters up to 32
// are passed over (an empty line answers nothing), the following run of
// characters above 32 (at most 32 of them) is the number, and the rest of
// that line is discarded. The run is taken as NumberAnswer takes it; at
// the end of the input the field receives 0. Answers kInvalidNumber, with
// the field unchanged, when the run is not a number; *typed then holds it.
Status ReadNumber(Keyboard& keyboard, int16_t& field, std::string* typed = nullptr);

// Writes the prompt and reads a number; a rejected number stops the
// program with run-time error 106, and the line after it names the
// question and the answer.
void AskNumber(Keyboard& keyboard, const std::string& prompt, int16_t& field);

}  // namespace vantor::configure

#endif  // VANTOR_CONFIGURE_KEYBOARD_H_
