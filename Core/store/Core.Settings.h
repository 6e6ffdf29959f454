#pragma once

#include "Common.Settings.h"
#include "Common.Types.h"
#include "General.DateTime.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class TDatabase;

// The agent's settings, guarded by their own recursive lock and kept in CONFIG of the
// database given at construction. Lock order: Settings before the database.
//
// The console password is kept only as a salted libcrypt hash (yescrypt, else
// SHA-512): Password() returns that stored form, never the password. Check a login
// with CheckPassword(). An empty password stays empty (NULL in the database). A value
// loaded from an older database that is not a hash still logs in and is replaced by
// its hash at the next SaveCommonParams.
class TSettings : public TCommonSettings {
public:
  static constexpr int DefaultSpeedInterval = 30; // minutes
  static constexpr int DefaultPingInterval = 10;  // seconds
  // What the tick and the uptime monitor work with: a speed interval below a minute
  // would stop the tick's schedule, a ping interval below a second makes the monitor
  // spin, and one too long sleeps through every later change.
  static constexpr int MinSpeedInterval = 1;    // minutes
  static constexpr int MaxSpeedInterval = 1440; // one day
  static constexpr int MinPingInterval = 1;     // seconds
  static constexpr int MaxPingInterval = 3600;  // one hour

  explicit TSettings(TDatabase &Db);
  // Destroying a locked TSettings is a programming error.
  ~TSettings() override;
  TSettings(const TSettings &) = delete;
  TSettings &operator=(const TSettings &) = delete;

  // Unlock of the outermost lock also stops and frees the workers that
  // ApplyCommonParams switched off, after the lock is released (see ApplyWorker).
  void Lock();
  void Unlock();
  int LockCount() const { return FLock.LockCount(); }

  // Sets a new console password: stores its salted hash (empty stays empty) and drops
  // the record of verified logins. Hides TCommonSettings::SetPassword.
  void SetPassword(const std::string &Plain);
  // True when Candidate is the console password. Cheap after the first success: the
  // verified credential is remembered (as a keyed digest) until the password changes.
  // Takes the Settings lock itself, but not while hashing; any thread may call it, with
  // or without holding the lock.
  bool CheckPassword(const std::string &Candidate);
  // False while the password is empty (a new database). Takes the lock itself.
  bool HasPassword();
  // Password hashes that may run at once: each takes many megabytes and most of a
  // core, and failed logins of many addresses could otherwise run dozens together.
  static constexpr int MaxConcurrentHashes = 2;

  // Throws std::invalid_argument naming the value and its range when an interval is
  // outside the limits above.
  static void CheckIntervals(int PingInterval, int SpeedInterval);

  // Switches the measuring workers to the values of Settings, under its lock (see
  // ApplyWorker); installed by the agent, which owns the workers.
  using TWorkerSwitch = std::function<void(TSettings &Settings)>;
  void SetWorkerSwitch(TWorkerSwitch Switch);

  // The settings command: checks the values, applies them (starting and stopping the
  // workers through the worker switch) and only then saves them. A value out of range changes
  // nothing; when applying or saving fails, the previous values are restored and applied again, so
  // that memory, workers and database keep agreeing, and the error is rethrown. An
  // empty Password optional leaves the password unchanged.
  void Change(std::optional<std::string> Password, bool SpeedEnabled, bool UptimeEnabled,
              int PingInterval, int SpeedInterval);

  // The data budget and quiet hours, changed apart from the five settings so that a
  // console that knows only those never touches them. Checks the ranges (a budget of
  // 0 to MaxDataBudgetGB, minutes of the day) and saves; a refused or failed change
  // leaves the previous values.
  void ChangeSchedule(int DataBudget, int QuietFrom, int QuietTo);
  static void CheckSchedule(int DataBudget, int QuietFrom, int QuietTo);
  // The speed test's gate: empty when a test may run under the data budget; otherwise
  // the reason (see DataBudgetRefusal). Takes the Settings lock, then the database's.
  std::string SpeedTestRefusal();
  // True when scheduled tests are held back at the local time Time.
  bool InQuietHours(TDateTime Time);

  // Reads the five keys from CONFIG (defaults for missing or NULL rows). An interval
  // outside its range is replaced by its default with a warning in the journal, so
  // that a stored value never stops the agent from starting.
  void LoadCommonParams();
  // Also reads the data budget and quiet hours (none when missing or out of range).
  // Writes every key to CONFIG in one transaction; the caller holds the Settings lock.
  void SaveCommonParams();
  // Creates the enabled measuring workers that do not exist and retires the disabled
  // ones, through the worker switch (nothing without one). The caller may hold the
  // Settings lock.
  void ApplyCommonParams();

  // One measuring worker, for the worker switch: Slot is the owner's pointer to it,
  // Factory returns a new started worker. A worker switched off is told to stop at
  // once and its pointer cleared; it is joined and freed when the outermost Settings
  // lock is released, because its body may be waiting for that lock.
  template <class TWorker, class TFactory>
  void ApplyWorker(TWorker *&Slot, bool Enabled, TFactory Factory) {
    TLockGuard<TSettings> Guard(*this);
    if (Enabled && !Slot) {
      Slot = Factory();
    } else if (!Enabled && Slot) {
      TWorker *Worker = Slot;
      Slot = nullptr;
      Retire(Worker);
    }
  }

  // libcrypt helpers, exposed for tests.
  static std::string HashPassword(const std::string &Plain);
  static bool IsPasswordHash(const std::string &Value);

private:
  void Retire(TCommonWaitableThread *Worker);
  std::string CredentialDigest(const std::string &Candidate) const;

  TDatabase &FDb;
  TWorkerSwitch FWorkerSwitch;
  TLockCounter FLock;
  std::vector<std::unique_ptr<TCommonWaitableThread>> FRetired;
  std::vector<std::string> FVerified;
  std::string FDigestKey;
};
