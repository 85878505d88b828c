// The console seam of a run. Every line a program prints passes through
// here, whichever layer prints it: standard error at once, standard output
// either at once or held until the program ends (a run from cron that has
// nothing to say must print nothing). Each whole line of standard output is
// routine or news: routine while the program says so (its banner, say),
// news otherwise unless it holds only blanks. An observer sees every line
// as it comes, so that a log can keep what the console shows.
#ifndef VANTOR_PLATFORM_HELD_CONSOLE_H_
#define VANTOR_PLATFORM_HELD_CONSOLE_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/env.h"

namespace vantor::platform {

class HeldConsole : public EnvWrapper {
 public:
  // hold: standard output waits for EndHold.
  HeldConsole(Env* target, bool hold);

  void ConsoleWrite(const std::string& text) override;
  void ConsoleClear() override;
  void ConsoleSetColor(uint8_t color) override;
  void ErrorLine(const std::string& text) override;

  // While on, what is written to standard output is routine.
  void SetRoutine(bool routine) { routine_ = routine; }
  // Whether a line of news was written to standard output.
  bool news() const { return news_; }

  // Sees each whole line of standard output (news or not) and each line of
  // standard error, without its line end, as it is written.
  enum class Stream { kRoutine, kNews, kError };
  using Observer = std::function<void(const std::string& line, Stream stream)>;
  void SetObserver(Observer observer) { observer_ = std::move(observer); }

  // The end of the hold: what was held goes to standard output in the
  // order it came, colours and clears included, unless drop. Later output
  // passes at once.
  void EndHold(bool drop);

 private:
  enum class Op { kWrite, kClear, kColor };
  struct Held {
    Op op;
    std::string text;
    uint8_t color;
  };
  void Pass(const Held& h);

  bool hold_;
  bool routine_ = false;
  bool news_ = false;
  // The line being written so far, and whether any part of it was news.
  std::string partial_;
  bool partial_news_ = false;
  std::vector<Held> held_;
  Observer observer_;
};

// Puts env in the place of the current Env for the rest of the program; it
// is never destroyed, as exit actions still print through it.
void UseForTheRun(Env* env);

}  // namespace vantor::platform

#endif  // VANTOR_PLATFORM_HELD_CONSOLE_H_
