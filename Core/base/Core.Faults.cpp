/*
 * Scales time budgets and answers whether a named fault should happen now. With VTR_TEST_HOOKS the
 * answers come from one THooks object, filled from the environment on first use; without it, the
 * same functions are fixed stubs.
 */
#include "Core.Faults.h"

#include "General.DateTime.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <utility>

namespace Faults {

#ifdef VTR_TEST_HOOKS

namespace {

using TClock = std::chrono::steady_clock;

struct THooks {
  // Atomic because SetTimeScale may replace it while other threads scale budgets; the map below is
  // filled only in the constructor.
  std::atomic<double> TimeScale{1.0};
  TClock::time_point Loaded = TClock::now();
  // Hook name -> seconds after loading from which it fires.
  std::map<std::string, double> Faults;

  THooks() {
    if (const char *Scale = std::getenv("VTR_TEST_TIME_SCALE"))
      TimeScale.store(std::max(0.0001, std::atof(Scale)));
    if (const char *List = std::getenv("VTR_TEST_FAULTS")) {
      std::stringstream Stream(List);
      for (std::string Item; std::getline(Stream, Item, ',');) {
        auto At = Item.find('@');
        // "timer-flush@3" is stored as 3 seconds; a name without "@" is kept whole with 0.
        Faults[Item.substr(0, At)] = At == std::string::npos ? 0 : std::atof(Item.c_str() + At + 1);
      }
    }
  }
};

THooks &Hooks() {
  static THooks Instance;
  return Instance;
}

} // namespace

std::chrono::milliseconds Scaled(std::chrono::milliseconds Budget) {
  auto Value =
      static_cast<long long>(static_cast<double>(Budget.count()) * Hooks().TimeScale.load());
  // The cast truncates, so 10 ms at scale 0.05 would become 0 without this floor.
  return std::chrono::milliseconds(std::max(1LL, Value));
}

double SetTimeScale(double Scale) {
  return Hooks().TimeScale.exchange(std::max(0.0001, Scale));
}

bool Active(const std::string &Name) {
  const THooks &H = Hooks();
  auto Found = H.Faults.find(Name);
  if (Found == H.Faults.end())
    return false;
  std::chrono::duration<double> Since = TClock::now() - H.Loaded;
  return Since.count() >= Found->second;
}

bool FireOnce(const std::string &Name) {
  static std::mutex Lock;
  static std::map<std::string, bool> Fired;
  // Tested before the mark is set, so asking too early does not use up the one firing.
  if (!Active(Name))
    return false;
  std::lock_guard<std::mutex> Guard(Lock);
  return !std::exchange(Fired[Name], true);
}

namespace {

std::string ClockFile;

// The system clock plus the seconds the file holds now (none: 0).
std::chrono::system_clock::time_point ShiftedNow() {
  // Stays 0 when the file cannot be opened.
  long long Seconds = 0;
  std::ifstream File(ClockFile);
  File >> Seconds;
  return std::chrono::system_clock::now() + std::chrono::seconds(Seconds);
}

} // namespace

void InstallTestClock() {
  if (const char *Path = std::getenv("VTR_TEST_CLOCK_FILE")) {
    // Set before ShiftedNow is installed, which reads it on each call.
    ClockFile = Path;
    SetNowFunction(ShiftedNow);
  }
}

#else

void InstallTestClock() {}

std::chrono::milliseconds Scaled(std::chrono::milliseconds Budget) {
  return Budget;
}

double SetTimeScale(double) {
  return 1.0;
}

bool Active(const std::string &) {
  return false;
}

bool FireOnce(const std::string &) {
  return false;
}

#endif

} // namespace Faults
