#include "sharedio/multitasker.h"

#include <algorithm>

#include "platform/env.h"

namespace vantor::sharedio {

uint8_t MultitaskerKind = kNoMultitasker;
uint8_t WindowsIdleUsable = 1;
uint8_t DelayMethod = 1;

namespace {

constexpr uint8_t kMajorVersionOs2 = 20;

// Ticks that passed between two readings of a clock that counts up and
// restarts (at midnight, or where its counter wraps): a reading below the
// previous one counts as one tick, the step across the restart, since the
// clock is read far more often than it ticks. The wait thus ends after
// about n ticks whatever the clock does.
int32_t TicksBetween(uint32_t last, uint32_t now) {
  return now >= last ? static_cast<int32_t>(
                           std::min<uint32_t>(now - last, 0x7FFFFFFF))
                     : 1;
}

// The timer service; a reading with the midnight flag moves the date on,
// since this reading clears the BIOS's flag.
uint16_t ReadTimerService() {
  bool midnight = false;
  uint16_t ticks = platform::CurrentEnv()->TimerService(&midnight);
  if (midnight) AdvanceDosDate();
  return ticks;
}

}  // namespace

void DetectMultitasker() {
  WindowsIdleUsable = 1;
  DelayMethod = 1;
  MultitaskerKind = kNoMultitasker;
  platform::Env* env = platform::CurrentEnv();
  if (env->DesqviewCheck() != 0xFF) MultitaskerKind = kDesqview;
  if (MultitaskerKind != kNoMultitasker) return;
  uint8_t enhanced = env->WindowsEnhancedCheck();
  if (enhanced != 0x00 && enhanced != 0x80) {
    MultitaskerKind = kWindowsEnhanced;
  } else if (env->GetDosVersion().major == kMajorVersionOs2) {
    MultitaskerKind = kOs2;
  } else if (env->WindowsStandardCheck() == 0) {
    MultitaskerKind = kWindowsStandard;
  } else if (env->DoubleDosCheck() != 0) {
    MultitaskerKind = kDoubleDos;
  }
}

void ReleaseTimeSlice() {
  platform::Env* env = platform::CurrentEnv();
  if (MultitaskerKind == kDesqview) {
    env->DesqviewRelease();
  } else if (MultitaskerKind == kDoubleDos) {
    env->DoubleDosRelease();
  } else if (WindowsIdleUsable) {
    if (env->WindowsIdle() != 0) {
      // Not supported: from now on only the DOS idle call.
      WindowsIdleUsable = 0;
      env->DosIdle();
    }
  } else {
    env->DosIdle();
  }
}

void DelayTicks(int16_t n) {
  switch (DelayMethod) {
    case 0: DelayByTimerService(n); break;
    case 1: DelayByDosClock(n); break;
    case 2: DelayByTickCounter(n); break;
    default: break;
  }
}

void DelayByTickCounter(int16_t n) {
  platform::Env* env = platform::CurrentEnv();
  uint32_t first = env->TickCounter();
  uint32_t last = first;
  while (last == first) last = env->TickCounter();
  // Counted reading by reading rather than against start + n: the BIOS
  // counter restarts at 0 at midnight and would hold start + n off for a
  // day.
  int32_t left = n;
  do {
    ReleaseTimeSlice();
    uint32_t now = env->TickCounter();
    left -= TicksBetween(last, now);
    last = now;
  } while (left > 0);
}

void DelayByTimerService(int16_t n) {
  uint16_t first = ReadTimerService();
  uint16_t last = first;
  while (last == first) last = ReadTimerService();
  int32_t left = n;
  do {
    ReleaseTimeSlice();
    uint16_t now = ReadTimerService();
    left -= TicksBetween(last, now);
    last = now;
  } while (left > 0);
}

void DelayByDosClock(int16_t n) {
  platform::Env* env = platform::CurrentEnv();
  // 5.5 hundredths of a second per tick.
  int32_t left = 5 * n + n / 2;
  uint8_t first = env->GetTime().hundredths;
  uint8_t last = first;
  while (last == first) last = env->GetTime().hundredths;
  do {
    ReleaseTimeSlice();
    uint8_t now = env->GetTime().hundredths;
    if (now >= last) {
      left -= now - last;
    } else {
      left -= (100 - last) + now;  // the second has changed
    }
    last = now;
  } while (left > 0);
}

void AdvanceDosDate() {
  static constexpr uint8_t kMonthLengths[12] = {31, 28, 31, 30, 31, 30,
                                                31, 31, 30, 31, 30, 31};
  platform::Env* env = platform::CurrentEnv();
  platform::DosDate date = env->GetDate();
  if (date.month < 1 || date.month > 12) return;  // not a date DOS gives
  uint8_t length = kMonthLengths[date.month - 1];
  if (date.month == 2) length = date.year % 4 == 0 ? 29 : 28;
  ++date.day;
  if (date.day > length) {
    date.day = 1;
    ++date.month;
    if (date.month > 12) {
      date.month = 1;
      ++date.year;
    }
  }
  date.weekday = static_cast<uint8_t>((date.weekday + 1) % 7);
  env->SetDate(date);
}

}  // namespace vantor::sharedio
