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

// Where the journal keeps its entries: the agent's database (TDatabaseJournal, table
// EVENT), installed by the agent.
class TJournalStore {
public:
  virtual ~TJournalStore() = default;
  // Stores the entries of Batch in order, removing each once it is stored. False when
  // the store cannot take them now and waiting helps (locked, disk full): the rest stay
  // in Batch and the fault has been reported. Raises, the rest still in Batch, when
  // waiting does not help.
  virtual bool Store(std::deque<std::unique_ptr<TLogItem>> &Batch) = 0;
  // Deletes old entries as TLogger::PruneJournal tells; returns how many.
  virtual int Prune(TDateTime Now) = 0;
};

// The agent's journal. Any thread may add entries; they only queue. Flush (the
// once-a-second tick and the destructor) writes them to the journal store in order
// (entries wait while there is none). A fatal entry
// goes at once to the system journal and is stored as an error followed by "Internal
// error: service will be restarted".
//
// An entry that cannot be stored stays queued, in order, and is stored by a later
// flush; what is still unstored when the logger goes is written to the system journal.
//
// Never log while holding the store's (the database's) lock: the queue lock comes first.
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

  // Where Flush stores the entries from now on; the store goes with the logger.
  void SetJournalStore(std::unique_ptr<TJournalStore> Store);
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

  // Writes every queued entry to the journal store. A failure that time heals (locked,
  // disk full) leaves the entries queued; any other error propagates, with the entries
  // still queued.
  void Flush();
  int PendingCount();

  // Deletes the entries older than JournalDays and all but the newest MaxJournalRows;
  // returns the number of rows deleted (0 without a store). Age counts from Now, but
  // never from later than the latest stamp stored before the store's first write plus
  // the steady time since: a clock that is ahead (set wrong at boot) deletes no real
  // entry. The age rule spares the entries of this run; the row bound deletes only its
  // excess.
  int PruneJournal(TDateTime Now);

  // What ends the process after a fatal entry was stored when no fatal notifier is
  // set; tests may replace it.
  using TExitHandler = std::function<void()>;
  void SetExitHandler(TExitHandler Handler) { FExitHandler = std::move(Handler); }

private:
  // Returns true when a fatal entry was stored.
  bool WriteQueued();
  // The store, or the default source's; the caller holds FFlushLock.
  TJournalStore *Store();
  void ReportUnstored(const std::string &Reason);

  TLoggerItemList FItems;
  // Entries a failed flush could not store; written before the queue. Guarded by FFlushLock.
  std::deque<std::unique_ptr<TLogItem>> FUnstored;
  std::mutex FFlushLock;
  std::atomic<int> FUnstoredCount{0};
  std::atomic<bool> FFatalLogged{false};
  TExitHandler FExitHandler;
  std::unique_ptr<TJournalStore> FStore; // under FFlushLock
};

// The agent's logger; created and freed by TMainClass.
extern TLogger *Logger;
