/*
 * Runs detection, time release, the three waits and the date step against a scripted environment
 * instead of a real clock. The fixture resets the module's global state before each test, and the
 * table-driven tests reset what they depend on again for each row, because one environment serves
 * the whole table. A wait takes its readings from the front of a queue, so a row fixes both how
 * many readings are made and how many slices are released between them. The last wait test uses
 * the platform double's own running clock instead and checks elapsed time.
 */
#include "sharedio/multitasker.h"

#include <gtest/gtest.h>

#include <deque>
#include <type_traits>
#include <utility>
#include <vector>

#include "testing/platform/fault_env.h"

namespace vantor::sharedio {
namespace {

// Clock readings given one by one from a script; time releases are counted
// by the FaultEnv beneath.
class ScriptedClock : public platform::FaultEnv {
 public:
  ScriptedClock() { fake_clock = true; }

  std::deque<uint32_t> ticks;
  // Each entry is the tick word and the midnight flag returned with it; a set flag makes the
  // reader move the DOS date on.
  std::deque<std::pair<uint16_t, bool>> timer;
  std::deque<uint8_t> hundredths;
  int readings = 0;

  uint32_t TickCounter() override { return Next(ticks, 0u); }
  uint16_t TimerService(bool* midnight) override {
    auto [word, flag] = Next(timer, std::pair<uint16_t, bool>{0, false});
    *midnight = flag;
    return word;
  }
  platform::DosTime GetTime() override {
    platform::DosTime t;
    t.hundredths = Next(hundredths, uint8_t{0});
    return t;
  }
  // A release whose Windows idle call is refused counts twice here, since ReleaseTimeSlice then
  // makes the DOS idle call as well. The count equals the slices only while the idle call is
  // supported.
  int Releases() const { return windows_idles + dos_idles; }

 private:
  // A wait that reads past its script has gone wrong; it is ended by a
  // reading far on, so that the test fails instead of hanging.
  template <typename T>
  T Next(std::deque<T>& script, T) {
    ++readings;
    if (script.empty()) {
      ADD_FAILURE() << "clock read past its script";
      // Successive overrun readings differ, so a loop waiting for the clock to change ends too:
      // 30000, 60000, 24464 as a 16-bit word, or 48, 96, 144 cut to a byte.
      ++overrun_;
      // The choice must be made at compile time, because a pair cannot be cast from an integer.
      if constexpr (std::is_same_v<T, std::pair<uint16_t, bool>>) {
        return {static_cast<uint16_t>(overrun_ * 30000), false};
      } else {
        return static_cast<T>(overrun_ * 30000u);
      }
    }
    // Copied before the pop, which destroys the element that front() refers to.
    T value = script.front();
    script.pop_front();
    return value;
  }
  uint32_t overrun_ = 0;
};

class MultitaskerTest : public ::testing::Test {
 protected:
  MultitaskerTest() : scoped_(&env) {
    MultitaskerKind = kNoMultitasker;
    WindowsIdleUsable = 1;
    DelayMethod = 1;
  }
  // Declared before scoped_, so that it is constructed before its address is taken there and
  // outlives it.
  ScriptedClock env;
  platform::ScopedEnv scoped_;
};

TEST_F(MultitaskerTest, DetectionOrder) {
  struct Case {
    const char* name;
    // The defaults describe a machine where each check finds nothing, so a row names only the
    // answers that matter to it.
    uint8_t desqview_al = 0xFF;
    uint8_t enhanced_al = 0x00;
    uint8_t dos_major = 6;
    uint16_t standard_ax = 0x4680;
    uint8_t doubledos_al = 0;
    uint8_t kind;
  };
  // Rows with two positive answers pin the order: DOS major 20 together with an enhanced answer of
  // 03h must give kWindowsEnhanced, not kOs2.
  const Case cases[] = {
      {.name = "nothing", .kind = kNoMultitasker},
      {.name = "DESQview and Windows", .desqview_al = 0x00, .enhanced_al = 0x03,
       .standard_ax = 0, .kind = kDesqview},
      {.name = "Windows enhanced", .enhanced_al = 0x03, .dos_major = 20, .kind = kWindowsEnhanced},
      {.name = "enhanced check 80h is absent", .enhanced_al = 0x80, .kind = kNoMultitasker},
      {.name = "OS/2 before Windows standard", .dos_major = 20, .standard_ax = 0, .kind = kOs2},
      {.name = "Windows standard", .standard_ax = 0, .doubledos_al = 1, .kind = kWindowsStandard},
      {.name = "DoubleDOS", .doubledos_al = 1, .kind = kDoubleDos},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env.desqview_al = c.desqview_al;
    env.windows_enhanced_al = c.enhanced_al;
    env.dos_version = platform::DosVersion{c.dos_major, 0};
    env.windows_standard_ax = c.standard_ax;
    env.doubledos_al = c.doubledos_al;
    // Values other than the defaults, so the checks below show that detection itself resets both.
    DelayMethod = 5;
    WindowsIdleUsable = 0;
    DetectMultitasker();
    EXPECT_EQ(MultitaskerKind, c.kind);
    EXPECT_EQ(DelayMethod, 1);
    EXPECT_EQ(WindowsIdleUsable, 1);
  }
}

TEST_F(MultitaskerTest, TimeReleaseFollowsTheProduct) {
  struct Case {
    const char* name;
    uint8_t kind;
    uint8_t windows_idle_al;
    // Calls after two releases.
    int desqview, doubledos, windows_idles, dos_idles;
    uint8_t idle_usable_after;
  };
  // In the last row the first release tries the Windows idle call, is refused, clears
  // WindowsIdleUsable and falls back to DOS; the second goes straight to DOS. That gives one
  // Windows call and two DOS calls.
  const Case cases[] = {
      {"DESQview", kDesqview, 0x01, 2, 0, 0, 0, 1},
      {"DoubleDOS", kDoubleDos, 0x01, 0, 2, 0, 0, 1},
      {"none, idle call supported", kNoMultitasker, 0x00, 0, 0, 2, 0, 1},
      {"Windows, idle call not supported", kWindowsEnhanced, 0x01, 0, 0, 1, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env.desqview_releases = env.doubledos_releases = env.windows_idles = env.dos_idles = 0;
    env.windows_idle_al = c.windows_idle_al;
    MultitaskerKind = c.kind;
    WindowsIdleUsable = 1;
    ReleaseTimeSlice();
    ReleaseTimeSlice();
    EXPECT_EQ(env.desqview_releases, c.desqview);
    EXPECT_EQ(env.doubledos_releases, c.doubledos);
    EXPECT_EQ(env.windows_idles, c.windows_idles);
    EXPECT_EQ(env.dos_idles, c.dos_idles);
    EXPECT_EQ(WindowsIdleUsable, c.idle_usable_after);
  }
}

// Each method waits for the next change of its clock without releasing
// time, then releases one slice per reading until n ticks have passed.
TEST_F(MultitaskerTest, DelayArithmetic) {
  using Timer = std::pair<uint16_t, bool>;
  struct Case {
    const char* name;
    uint8_t method;
    int16_t n;
    std::vector<uint32_t> ticks = {};
    std::vector<Timer> timer = {};
    std::vector<uint8_t> hundredths = {};
    int releases;
    uint8_t day_after = 28;
  };
  // For 9 ticks the DOS clock method waits for 5 * 9 + 9 / 2 = 49 hundredths. The change from 10
  // to 11 starts the count, then 30, 59 and 60 take off 19, 29 and 1, hence three releases. From
  // 95 to 3 is (100 - 95) + 3 = 8, more than the 5 needed for one tick.
  const Case cases[] = {
      {.name = "9 ticks are 49 hundredths", .method = 1, .n = 9,
       .hundredths = {10, 10, 11, 30, 59, 60}, .releases = 3},
      {.name = "95 to 3 counts 8", .method = 1, .n = 1, .hundredths = {90, 95, 3},
       .releases = 1},
      {.name = "4 ticks are 22 hundredths", .method = 1, .n = 4, .hundredths = {0, 1, 22, 23},
       .releases = 2},
      {.name = "0 ticks: the next change and one release", .method = 1, .n = 0,
       .hundredths = {5, 6, 6}, .releases = 1},
      {.name = "timer service counts its low word", .method = 0, .n = 3,
       .timer = {{100, false}, {101, false}, {102, false}, {103, false}, {104, false}},
       .releases = 3},
      {.name = "timer service low word wraps", .method = 0, .n = 3,
       .timer = {{65534, false}, {65535, false}, {0, false}, {1, false}, {2, false}},
       .releases = 3},
      {.name = "timer service midnight moves the date on", .method = 0, .n = 2,
       .timer = {{10, false}, {11, false}, {0, true}, {1, false}}, .releases = 2,
       .day_after = 29},
      {.name = "tick counter", .method = 2, .n = 9, .ticks = {1000, 1001, 1005, 1010},
       .releases = 2},
      {.name = "tick counter restarting at midnight", .method = 2, .n = 3,
       .ticks = {0x1800AE, 0x1800AF, 0, 1, 2}, .releases = 3},
      {.name = "method 7: no wait", .method = 7, .n = 9, .releases = 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env.ticks.assign(c.ticks.begin(), c.ticks.end());
    env.timer.assign(c.timer.begin(), c.timer.end());
    env.hundredths.assign(c.hundredths.begin(), c.hundredths.end());
    env.windows_idles = env.dos_idles = 0;
    // Set again for each row, as the midnight row moves it on to the 29th, 1996 being a leap year.
    env.fake_date = platform::DosDate{1996, 2, 28, 3};
    DelayMethod = c.method;
    DelayTicks(c.n);
    EXPECT_EQ(env.Releases(), c.releases);
    // Every reading of the script was needed, and none beyond it.
    EXPECT_TRUE(env.ticks.empty() && env.timer.empty() && env.hundredths.empty());
    EXPECT_EQ(env.fake_date.day, c.day_after);
  }
}

// On the fake clock of the platform double, each method ends a 9-tick wait
// after about 9 ticks (a tick is 54.9 ms).
TEST(DelayTest, EveryMethodEndsAfterAboutNTicks) {
  for (uint8_t method : {0, 1, 2}) {
    SCOPED_TRACE(static_cast<int>(method));
    // A new environment for each method, so that each wait starts from the same clock value.
    platform::FaultEnv env;
    env.fake_clock = true;
    env.fake_ms = 12345;
    platform::ScopedEnv scoped(&env);
    MultitaskerKind = kNoMultitasker;
    WindowsIdleUsable = 1;
    DelayMethod = method;
    DelayTicks(9);
    double ticks = static_cast<double>(env.fake_ms - 12345) * 18.2 / 1000.0;
    // The lower bound leaves room for the DOS clock method, whose 49 hundredths are only about 8.9
    // ticks. The upper one allows for the wait until the first clock change, which comes before
    // the counting.
    EXPECT_GE(ticks, 8.5);
    EXPECT_LE(ticks, 10.5);
  }
}

TEST_F(MultitaskerTest, AdvanceDosDate) {
  struct Case {
    platform::DosDate before;
    platform::DosDate after;
  };
  // Fields are year, month, day and weekday. The rows cover February in leap and common years, the
  // ends of 30-day and 31-day months, the year's end, and the weekday going from 6 back to 0.
  const Case cases[] = {
      {{1996, 2, 28, 3}, {1996, 2, 29, 4}},
      {{1997, 2, 28, 5}, {1997, 3, 1, 6}},
      {{2000, 2, 29, 2}, {2000, 3, 1, 3}},
      {{1996, 4, 30, 2}, {1996, 5, 1, 3}},
      {{1996, 12, 31, 2}, {1997, 1, 1, 3}},
      {{1996, 6, 14, 5}, {1996, 6, 15, 6}},
      {{1996, 8, 31, 6}, {1996, 9, 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.before.year) + "-" + std::to_string(c.before.month) +
                 "-" + std::to_string(c.before.day));
    env.fake_date = c.before;
    AdvanceDosDate();
    EXPECT_EQ(env.fake_date.year, c.after.year);
    EXPECT_EQ(env.fake_date.month, c.after.month);
    EXPECT_EQ(env.fake_date.day, c.after.day);
    EXPECT_EQ(env.fake_date.weekday, c.after.weekday);
  }
}

}  // namespace
}  // namespace vantor::sharedio
