/*
 * Console calls become Held records that go to the target at once or queue until EndHold replays
 * or drops them. Written text is also assembled into lines for the observer and the news flag,
 * without waiting for the hold, so a caller can ask news() before it chooses drop.
 */
#include "platform/held_console.h"

#include <utility>

#include "platform/env.h"

namespace vantor::platform {

HeldConsole::HeldConsole(Env* target, bool hold) : EnvWrapper(target), hold_(hold) {}

void HeldConsole::ConsoleWrite(const std::string& text) {
  for (char c : text) {
    if (c == '\n') {
      const Stream stream = partial_news_ ? Stream::kNews : Stream::kRoutine;
      if (partial_news_) news_ = true;
      if (observer_) observer_(partial_, stream);
      partial_.clear();
      partial_news_ = false;
      continue;
    }
    partial_.push_back(c);
    // Judged by the routine_ in force at each character: "ab" written as routine, then "c\n" as
    // not, make one line of news.
    if (!routine_ && c != ' ' && c != '\t' && c != '\r') partial_news_ = true;
  }
  const Held h{Op::kWrite, text, 0};
  if (hold_) {
    held_.push_back(h);
  } else {
    Pass(h);
  }
}

void HeldConsole::ConsoleClear() {
  const Held h{Op::kClear, "", 0};
  if (hold_) {
    held_.push_back(h);
  } else {
    Pass(h);
  }
}

void HeldConsole::ConsoleSetColor(uint8_t color) {
  const Held h{Op::kColor, "", color};
  if (hold_) {
    held_.push_back(h);
  } else {
    Pass(h);
  }
}

// Bypasses the hold, so an error can appear before output written earlier.
void HeldConsole::ErrorLine(const std::string& text) {
  target()->ErrorLine(text);
  if (observer_) observer_(text, Stream::kError);
}

void HeldConsole::EndHold(bool drop) {
  if (!hold_) return;
  hold_ = false;
  if (!drop) {
    for (const Held& h : held_) Pass(h);
  }
  held_.clear();
}

void HeldConsole::Pass(const Held& h) {
  switch (h.op) {
    case Op::kWrite: target()->ConsoleWrite(h.text); break;
    case Op::kClear: target()->ConsoleClear(); break;
    case Op::kColor: target()->ConsoleSetColor(h.color); break;
  }
}

void UseForTheRun(Env* env) {
  // Neither the vector nor its scopes are deleted, so no ScopedEnv destructor runs at exit.
  static std::vector<ScopedEnv*>* scopes = new std::vector<ScopedEnv*>;
  scopes->push_back(new ScopedEnv(env));
}

}  // namespace vantor::platform
