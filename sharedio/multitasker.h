// Multitasker detection, time-slice release and waits counted in PC clock
// ticks (18.2 per second).
#ifndef VANTOR_SHAREDIO_MULTITASKER_H_
#define VANTOR_SHAREDIO_MULTITASKER_H_

#include <cstdint>

namespace vantor::sharedio {

enum MultitaskerKindValue : uint8_t {
  kNoMultitasker = 0, kDoubleDos = 1, kDesqview = 2, kWindowsStandard = 3,
  kWindowsEnhanced = 4, kOs2 = 5,
};

extern uint8_t MultitaskerKind;
extern uint8_t WindowsIdleUsable;
// 0 timer service, 1 DOS clock, 2 tick counter; any other value: no wait.
extern uint8_t DelayMethod;

void DetectMultitasker();
void ReleaseTimeSlice();
void DelayTicks(int16_t n);
void DelayByTimerService(int16_t n);
void DelayByDosClock(int16_t n);
void DelayByTickCounter(int16_t n);
void AdvanceDosDate();

}  // namespace vantor::sharedio

#endif  // VANTOR_SHAREDIO_MULTITASKER_H_
