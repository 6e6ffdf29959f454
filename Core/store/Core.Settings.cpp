/*
 * Holds the password, the test intervals and switches, the data budget and the quiet hours in
 * memory and keeps them in the table CONFIG. LoadCommonParams fills the fields; Change and
 * ChangeSchedule validate, assign and save, and put the old values back when that fails. The
 * settings lock guards the fields and must be recursive, since Change holds it while it calls
 * methods that lock again. Where loading and saving need the database lock too, they take it
 * second. CheckPassword leaves the settings lock for the slow hash and remembers digests of
 * accepted passwords to avoid repeating it.
 */
#include "Core.Settings.h"

#include "Core.DB.h"
#include "Core.DataBudget.h"
#include "Core.Logger.h"

#include <algorithm>
#include <crypt.h>
#include <cstring>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <semaphore>
#include <stdexcept>

namespace {

// The names are the keys of stored rows: after renaming one, the next load would miss the old row
// and use the default.
const char *const KeyPassword = "access.password";
const char *const KeySpeedEnabled = "speed.enabled";
const char *const KeySpeedInterval = "speed.interval";
const char *const KeyUptimeEnabled = "uptime.enabled";
const char *const KeyUptimeInterval = "uptime.interval";
const char *const KeyDataBudget = "speed.budget";    // GB a month, 0: none
const char *const KeyQuietFrom = "speed.quiet_from"; // minutes after midnight
const char *const KeyQuietTo = "speed.quiet_to";
// Bounds FVerified, the digests of passwords that CheckPassword has accepted.
constexpr size_t MaxVerified = 16;

// Reads the open "SELECT PARAM_VALUE FROM CONFIG WHERE PARAM_NAME = ?" for Key: true
// with the row positioned when the key has a non-NULL value.
bool StepParam(TSQLiteDB &Db, const char *Key) {
  Db.SetParamAsString(1, Key);
  return Db.Next() && !Db.GetFieldIsNull(0);
}

// Needs the statement described at StepParam to be open. T selects the getter, and an unsupported
// type fails to compile; a missing or NULL value gives Default.
template <class T> T ReadParam(TSQLiteDB &Db, const char *Key, T Default) {
  T Result = Default;
  if (StepParam(Db, Key)) {
    if constexpr (std::is_same_v<T, bool>)
      Result = Db.GetFieldAsInt(0) != 0;
    else if constexpr (std::is_same_v<T, int>)
      Result = Db.GetFieldAsInt(0);
    else if constexpr (std::is_same_v<T, int64_t>)
      Result = Db.GetFieldAsInt64(0);
    else if constexpr (std::is_same_v<T, double>)
      Result = Db.GetFieldAsDouble(0);
    else if constexpr (std::is_same_v<T, std::string>)
      Result = Db.GetFieldAsString(0);
    else
      static_assert(sizeof(T) == 0, "Core.Settings: unsupported setting type");
  }
  // SQLite refuses to bind to a statement that has been stepped and not reset, so without this the
  // next key could not be bound.
  Db.Reset();
  return Result;
}

template <class T> void WriteParam(TSQLiteDB &Db, const char *Key, const T &Value) {
  Db.SetParamAsString(1, Key);
  if constexpr (std::is_same_v<T, bool>)
    Db.SetParamAsBool(2, Value);
  else if constexpr (std::is_same_v<T, int>)
    Db.SetParamAsInt(2, Value);
  else if constexpr (std::is_same_v<T, int64_t>)
    Db.SetParamAsInt64(2, Value);
  else if constexpr (std::is_same_v<T, double>)
    Db.SetParamAsDouble(2, Value);
  else if constexpr (std::is_same_v<T, std::string>)
    Db.SetParamAsString(2, Value);
  else
    static_assert(sizeof(T) == 0, "Core.Settings: unsupported setting type");
  Db.Exec();
}

// A stored interval the agent cannot work with (written by an older version, or by
// hand) gives way to the default instead of failing every start.
void ReplaceOutOfRange(int &Value, int Min, int Max, int Default, const char *Name,
                       const char *Unit) {
  if (Value >= Min && Value <= Max)
    return;
  if (Logger)
    Logger->LogWarning("The stored %s %d is outside %d to %d %s; the default %d is used", Name,
                       Value, Min, Max, Unit, Default);
  // Only the variable changes; CONFIG keeps the old number until the next SaveCommonParams.
  Value = Default;
}

// CRYPTO_memcmp takes the same time wherever the first difference lies. It reads one length from
// both buffers, hence the size check before it.
bool ConstantTimeEquals(const std::string &A, const std::string &B) {
  if (A.size() != B.size())
    return false;
  return CRYPTO_memcmp(A.data(), B.data(), A.size()) == 0;
}

} // namespace

TSettings::TSettings(TDatabase &Db) : FDb(Db) {}

TSettings::~TSettings() {
  assert(FLock.LockCount() == 0 && "Core.Settings: settings destroyed while locked");
  FRetired.clear();
}

void TSettings::Lock() {
  FLock.Lock();
}

void TSettings::Unlock() {
  // Only the outermost Unlock takes the retired workers. At a count of 2 the thread would still
  // hold the lock afterwards, and joining a worker that waits for it would deadlock. The swap
  // happens while the lock still guards FRetired.
  std::vector<std::unique_ptr<TCommonWaitableThread>> Stopping;
  if (FLock.LockCount() == 1)
    Stopping.swap(FRetired);
  FLock.Unlock();
  // Stopping goes out of scope here: each worker is joined without the lock held.
}

// Takes ownership of Worker. The caller holds the settings lock, which guards FRetired and whose
// outermost Unlock joins the worker.
void TSettings::Retire(TCommonWaitableThread *Worker) {
  Worker->Terminate();
  FRetired.emplace_back(Worker);
}

// An empty password stays empty, which stands for no password throughout this class. Throws when
// no salt or hash can be made.
std::string TSettings::HashPassword(const std::string &Plain) {
  if (Plain.empty())
    return std::string();
  char Setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // Prefers yescrypt and falls back to SHA-512 crypt where the library lacks it. Count 0 selects
  // the default cost, and the null buffer lets the library draw the random bytes itself.
  if (!crypt_gensalt_rn("$y$", 0, nullptr, 0, Setting, sizeof Setting) &&
      !crypt_gensalt_rn("$6$", 0, nullptr, 0, Setting, sizeof Setting))
    throw std::runtime_error("Cannot create a password salt");
  // crypt_data is large, so it lives on the heap instead of the thread's stack.
  auto Data = std::make_unique<crypt_data>();
  const char *Hash = crypt_r(Plain.c_str(), Setting, Data.get());
  // Depending on the library, crypt_r reports failure as null or as a string that starts with an
  // asterisk.
  if (!Hash || Hash[0] == '*')
    throw std::runtime_error("Cannot hash the password");
  return Hash;
}

bool TSettings::IsPasswordHash(const std::string &Value) {
  // Both tests are needed: a clear password may start with a dollar sign too, and then
  // crypt_checksalt tells it from a hash.
  return !Value.empty() && Value[0] == '$' && crypt_checksalt(Value.c_str()) == CRYPT_SALT_OK;
}

// Hashes the random key followed by the candidate, so FVerified holds digests instead of
// passwords. An empty result means failure; CheckPassword neither matches nor remembers it.
std::string TSettings::CredentialDigest(const std::string &Candidate) const {
  unsigned char Digest[EVP_MAX_MD_SIZE];
  unsigned Length = 0;
  std::string Input = FDigestKey + Candidate;
  if (!EVP_Digest(Input.data(), Input.size(), Digest, &Length, EVP_sha256(), nullptr))
    return std::string();
  OPENSSL_cleanse(Input.data(), Input.size());
  return std::string(reinterpret_cast<char *>(Digest), Length);
}

// Changes only the field in memory; SaveCommonParams stores it.
void TSettings::SetPassword(const std::string &Plain) {
  std::string Hash = HashPassword(Plain);
  TLockGuard<TSettings> Guard(*this);
  FPassword = std::move(Hash);
  // Digests accepted for the old password must not pass for the new one.
  FVerified.clear();
}

// The stored value decides the way: an empty one accepts only an empty candidate, clear text is
// compared directly, and a hash is tried against the remembered digests before crypt_r runs.
// Throws when the random key cannot be made.
bool TSettings::CheckPassword(const std::string &Candidate) {
  std::string Stored, Digest;
  {
    TLockGuard<TSettings> Guard(*this);
    if (FPassword.empty())
      return Candidate.empty();
    if (!IsPasswordHash(FPassword))
      return ConstantTimeEquals(FPassword, Candidate);
    // Created at the first check against a hash and then kept, since digests made with another key
    // would no longer match.
    if (FDigestKey.empty()) {
      unsigned char Key[32];
      if (RAND_bytes(Key, sizeof Key) != 1)
        throw std::runtime_error("Cannot create a random key");
      FDigestKey.assign(reinterpret_cast<char *>(Key), sizeof Key);
    }
    Digest = CredentialDigest(Candidate);
    for (const std::string &Known : FVerified)
      if (!Digest.empty() && ConstantTimeEquals(Known, Digest))
        return true;
    // Copied because FPassword may change once the lock is released.
    Stored = FPassword;
  }
  // The hash is slow on purpose; other users of the settings do not wait for it.
  static std::counting_semaphore<MaxConcurrentHashes> HashSlots(MaxConcurrentHashes);
  bool Matches;
  {
    // Waits while MaxConcurrentHashes other checks are hashing, which limits the memory and
    // processor time that simultaneous checks use.
    HashSlots.acquire();
    auto Data = std::make_unique<crypt_data>();
    // The stored hash carries its method, cost and salt, so using it as the setting makes the
    // right password reproduce it exactly.
    const char *Hash = crypt_r(Candidate.c_str(), Stored.c_str(), Data.get());
    Matches = Hash && ConstantTimeEquals(Hash, Stored);
    // Freed before the slot is returned, so a waiting check allocates its buffer after this one is
    // gone.
    Data.reset();
    HashSlots.release();
  }
  if (!Matches)
    return false;
  TLockGuard<TSettings> Guard(*this);
  // Remember it only when the password did not change meanwhile.
  if (!Digest.empty() && FPassword == Stored) {
    // With 16 digests present the oldest is dropped first, so the list stays at 16.
    if (FVerified.size() >= MaxVerified)
      FVerified.erase(FVerified.begin());
    FVerified.push_back(Digest);
  }
  return true;
}

bool TSettings::HasPassword() {
  TLockGuard<TSettings> Guard(*this);
  return !FPassword.empty();
}

void TSettings::CheckIntervals(int PingInterval, int SpeedInterval) {
  if (SpeedInterval < MinSpeedInterval || SpeedInterval > MaxSpeedInterval)
    throw std::invalid_argument(Format("Invalid speed test interval %d: it must be from %d to %d "
                                       "minutes",
                                       SpeedInterval, MinSpeedInterval, MaxSpeedInterval));
  if (PingInterval < MinPingInterval || PingInterval > MaxPingInterval)
    throw std::invalid_argument(Format("Invalid ping interval %d: it must be from %d to %d seconds",
                                       PingInterval, MinPingInterval, MaxPingInterval));
}

// Without a value Password keeps the current one, while an empty string removes it. When applying
// or saving throws, the old fields return, the callback runs again with them and the first error
// goes to the caller.
void TSettings::Change(std::optional<std::string> Password, bool SpeedEnabled, bool UptimeEnabled,
                       int PingInterval, int SpeedInterval) {
  CheckIntervals(PingInterval, SpeedInterval);
  // Hashed before the lock: the hash is slow on purpose.
  std::optional<std::string> Hash;
  if (Password)
    Hash = HashPassword(*Password);
  TLockGuard<TSettings> Guard(*this);
  const std::string OldPassword = FPassword;
  const std::vector<std::string> OldVerified = FVerified;
  const bool OldSpeedEnabled = FSpeedEnabled, OldUptimeEnabled = FUptimeEnabled;
  const int OldPingInterval = FPingInterval, OldSpeedInterval = FSpeedInterval;
  if (Hash) {
    FPassword = *Hash;
    FVerified.clear();
  }
  FSpeedEnabled = SpeedEnabled;
  FUptimeEnabled = UptimeEnabled;
  FPingInterval = PingInterval;
  FSpeedInterval = SpeedInterval;
  try {
    // Applied before saving, so settings that the callback rejects by throwing do not reach
    // CONFIG.
    ApplyCommonParams();
    SaveCommonParams();
  } catch (...) {
    FPassword = OldPassword;
    // The digests belong to the old password, so they are valid again together with it.
    FVerified = OldVerified;
    FSpeedEnabled = OldSpeedEnabled;
    FUptimeEnabled = OldUptimeEnabled;
    FPingInterval = OldPingInterval;
    FSpeedInterval = OldSpeedInterval;
    // An error while restoring is only logged, so that the caller gets the one that caused it.
    try {
      ApplyCommonParams();
    } catch (const std::exception &E) {
      if (Logger)
        Logger->LogError("Restoring the previous settings failed: %s", E.what());
    }
    throw;
  }
}

void TSettings::CheckSchedule(int DataBudget, int QuietFrom, int QuietTo) {
  if (DataBudget < 0 || DataBudget > MaxDataBudgetGB)
    throw std::invalid_argument(Format("Invalid data budget %d: it must be from 0 (none) to %d GB",
                                       DataBudget, MaxDataBudgetGB));
  for (int Minute : {QuietFrom, QuietTo})
    if (Minute < 0 || Minute >= MinutesPerDay)
      throw std::invalid_argument(
          Format("Invalid quiet hour %d: it must be from 0 to %d minutes after midnight", Minute,
                 MinutesPerDay - 1));
}

// Saves without calling ApplyCommonParams: SpeedTestRefusal and InQuietHours read these fields
// anew at each call.
void TSettings::ChangeSchedule(int DataBudget, int QuietFrom, int QuietTo) {
  CheckSchedule(DataBudget, QuietFrom, QuietTo);
  TLockGuard<TSettings> Guard(*this);
  const int OldBudget = FDataBudget, OldFrom = FQuietFrom, OldTo = FQuietTo;
  FDataBudget = DataBudget;
  FQuietFrom = QuietFrom;
  FQuietTo = QuietTo;
  try {
    SaveCommonParams();
  } catch (...) {
    FDataBudget = OldBudget;
    FQuietFrom = OldFrom;
    FQuietTo = OldTo;
    throw;
  }
}

void TSettings::LoadCommonParams() {
  // SaveCommonParams takes the two locks in the same order; reversing it in one place could
  // deadlock two threads.
  TLockGuard<TSettings> Guard(*this);
  TLockGuard<TSQLiteDBEx> DatabaseGuard(FDb);
  TSQLiteQuery Query(FDb, "SELECT PARAM_VALUE FROM CONFIG WHERE PARAM_NAME = ?");
  FPassword = ReadParam<std::string>(FDb, KeyPassword, "");
  FSpeedEnabled = ReadParam<bool>(FDb, KeySpeedEnabled, true);
  FSpeedInterval = ReadParam<int>(FDb, KeySpeedInterval, DefaultSpeedInterval);
  FUptimeEnabled = ReadParam<bool>(FDb, KeyUptimeEnabled, true);
  FPingInterval = ReadParam<int>(FDb, KeyUptimeInterval, DefaultPingInterval);
  FDataBudget = ReadParam<int>(FDb, KeyDataBudget, 0);
  FQuietFrom = ReadParam<int>(FDb, KeyQuietFrom, 0);
  FQuietTo = ReadParam<int>(FDb, KeyQuietTo, 0);
  Query.Free();
  FHasSchedule = true;
  // The password just read may differ from the one these digests were accepted for.
  FVerified.clear();
  ReplaceOutOfRange(FSpeedInterval, MinSpeedInterval, MaxSpeedInterval, DefaultSpeedInterval,
                    "speed test interval", "minutes");
  ReplaceOutOfRange(FPingInterval, MinPingInterval, MaxPingInterval, DefaultPingInterval,
                    "ping interval", "seconds");
  ReplaceOutOfRange(FDataBudget, 0, MaxDataBudgetGB, 0, "data budget", "GB");
  ReplaceOutOfRange(FQuietFrom, 0, MinutesPerDay - 1, 0, "quiet hours start", "minutes");
  ReplaceOutOfRange(FQuietTo, 0, MinutesPerDay - 1, 0, "quiet hours end", "minutes");
}

void TSettings::SaveCommonParams() {
  TLockGuard<TSettings> Guard(*this);
  // A password still in the clear (an older database) is stored as its hash from now on.
  if (!FPassword.empty() && !IsPasswordHash(FPassword)) {
    FPassword = HashPassword(FPassword);
    FVerified.clear();
  }
  TLockGuard<TSQLiteDBEx> DatabaseGuard(FDb);
  // All or none: a half-saved change would start the next run with a mix.
  FDb.ExecSQL("BEGIN");
  try {
    TSQLiteQuery Query(FDb, "INSERT OR REPLACE INTO CONFIG (PARAM_NAME, PARAM_VALUE) "
                            "VALUES (?, ?)");
    WriteParam(FDb, KeyPassword, FPassword);
    WriteParam(FDb, KeySpeedEnabled, FSpeedEnabled);
    WriteParam(FDb, KeySpeedInterval, FSpeedInterval);
    WriteParam(FDb, KeyUptimeEnabled, FUptimeEnabled);
    WriteParam(FDb, KeyUptimeInterval, FPingInterval);
    WriteParam(FDb, KeyDataBudget, FDataBudget);
    WriteParam(FDb, KeyQuietFrom, FQuietFrom);
    WriteParam(FDb, KeyQuietTo, FQuietTo);
    // Finished before COMMIT, so the insert is no longer open when the transaction ends.
    Query.Free();
    FDb.ExecSQL("COMMIT");
  } catch (...) {
    try {
      FDb.ExecSQL("ROLLBACK");
    } catch (const ESQLiteException &) {
      // SQLite already rolled back; the first error is the one to report.
    }
    throw;
  }
}

void TSettings::SetWorkerSwitch(TWorkerSwitch Switch) {
  TLockGuard<TSettings> Guard(*this);
  FWorkerSwitch = std::move(Switch);
}

void TSettings::ApplyCommonParams() {
  TLockGuard<TSettings> Guard(*this);
  // The callback runs with the settings lock held and sees one consistent set of values; without a
  // callback nothing happens.
  if (FWorkerSwitch)
    FWorkerSwitch(*this);
}

std::string TSettings::SpeedTestRefusal() {
  TLockGuard<TSettings> Guard(*this);
  // A budget of 0 means no limit: the empty result refuses nothing, and the month's usage is not
  // read.
  if (FDataBudget <= 0)
    return {};
  return DataBudgetRefusal(CurrentMonthUsage(FDb), FDataBudget);
}

bool TSettings::InQuietHours(TDateTime Time) {
  TLockGuard<TSettings> Guard(*this);
  // The leading colons select the free function, as the plain name would find this method.
  // MinuteOfDay brings Time to the unit of both limits: 06:30 is minute 390.
  return ::InQuietHours(MinuteOfDay(Time), FQuietFrom, FQuietTo);
}
