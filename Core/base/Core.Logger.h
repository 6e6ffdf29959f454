#pragma once

#include "Common.Logger.h"
#include "Common.Types.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

// A journal entry stamped with the current local time.
class TLogItem : public TCommonLogItem {
public:
  TLogItem(std::string Text, uint8_t MessageType, bool InSystemJournal = false);
  // Also written to the system journal when it was made.
  bool InSystemJournal() const { return FInSystemJournal; }

private:
  bool FInSystemJournal;
};

// One entry in the system journal (identifier VTRService, syslog Priority), and the
// same line on stderr unless stderr already goes to the journal.
void WriteSystemJournal(int Priority, const std::string &Text);

// Who ends the process after a fatal entry. Set by the service before it starts
// anything: a fatal entry then only notifies it (from the failing thread), and the
// service stops the agent and exits with status 1. Without a notifier (tests that run
// parts of the agent) the flush that stores a fatal entry ends the process.
using TFatalNotifier = std::function<void()>;
void SetFatalNotifier(TFatalNotifier Notifier);

// The agent's journal. Any thread may add entries; they only queue. Flush (the
// once-a-second tick and the destructor) writes them to EVENT in order. A fatal entry
// goes at once to the system journal and is stored as an error followed by "Internal
// error: service will be restarted".
//
// An entry that cannot be stored stays queued, in order, and is stored by a later
// flush; what is still unstored when the logger goes is written to the system journal.
//
// Never log while holding the Database lock: the queue lock comes first.
class TLogger {
public:
  using TLoggerItemList = TLockableObjectQueue<TLogItem>;
  static constexpr const char *RestartNotice = "Internal error: service will be restarted";
  // EVENT keeps the entries of this many days, and at most MaxJournalRows of them.
  static constexpr int JournalDays = 90;
  static constexpr int MaxJournalRows = 100000;

  TLogger() = default;
  // Flushes; what that last flush cannot store goes to the system journal.
  ~TLogger();
  TLogger(const TLogger &) = delete;
  TLogger &operator=(const TLogger &) = delete;

  // InSystemJournal: the caller wrote the entry to the system journal as well, so that
  // it is not written there again when it cannot be stored.
  void Add(const std::string &Text, uint8_t MessageType, bool InSystemJournal = false);

  void LogError(const std::string &Text) { Add(Text, ltError); }
  void LogWarning(const std::string &Text) { Add(Text, ltWarning); }
  void LogInfo(const std::string &Text) { Add(Text, ltInformation); }
  void LogFatal(const std::string &Text);
  // printf-style forms: LogError("Sending e-mail failed: %s", Message.c_str()).
  template <class... TArgs>
  requires(sizeof...(TArgs) > 0) void LogError(const char *Fmt, TArgs... Args) {
    LogError(Format(Fmt, Args...));
  }
  template <class... TArgs>
  requires(sizeof...(TArgs) > 0) void LogWarning(const char *Fmt, TArgs... Args) {
    LogWarning(Format(Fmt, Args...));
  }
  template <class... TArgs>
  requires(sizeof...(TArgs) > 0) void LogInfo(const char *Fmt, TArgs... Args) {
    LogInfo(Format(Fmt, Args...));
  }
  template <class... TArgs>
  requires(sizeof...(TArgs) > 0) void LogFatal(const char *Fmt, TArgs... Args) {
    LogFatal(Format(Fmt, Args...));
  }

  // Writes every queued entry to the database (one prepared insert per batch). An
  // SQLite error that time heals (locked, disk full) is reported once through
  // WriteFaults and the entries stay queued; any other error propagates, with the
  // entries still queued.
  void Flush();
  int PendingCount();

  // Deletes the entries older than JournalDays and all but the newest MaxJournalRows;
  // returns the number of rows deleted. Age counts from Now, but never from later than
  // the latest stamp stored before this logger's first write plus the steady time
  // since: a clock that is ahead (set wrong at boot) deletes no real entry. The age
  // rule spares the entries of this run; the row bound deletes only its excess.
  int PruneJournal(TDateTime Now);

  // What ends the process after a fatal entry was stored when no fatal notifier is
  // set; tests may replace it.
  using TExitHandler = std::function<void()>;
  void SetExitHandler(TExitHandler Handler) { FExitHandler = std::move(Handler); }

private:
  // Returns true when a fatal entry was stored.
  bool WriteQueued();
  bool WriteBatch(std::deque<std::unique_ptr<TLogItem>> &Batch);
  // Once, before the first entry of this run is stored: the newest entry so far. The
  // caller holds the Database lock.
  void NoteStart();
  // The latest time from which PruneJournal counts the age.
  TDateTime AgeReference(TDateTime Now) const;

  TLoggerItemList FItems;
  // Entries a failed flush could not store; written before the queue. Guarded by FFlushLock.
  std::deque<std::unique_ptr<TLogItem>> FUnstored;
  std::mutex FFlushLock;
  std::atomic<int> FUnstoredCount{0};
  std::atomic<bool> FFatalLogged{false};
  TExitHandler FExitHandler;
  // The last entry stored before this run (ID 0: none) and the latest stamp then.
  bool FStartNoted = false;
  int64_t FStartId = 0;
  TDateTime FStartTime = 0;
  std::chrono::steady_clock::time_point FStartSteady{};
};

// The agent's logger; created and freed by TMainClass.
extern TLogger *Logger;
