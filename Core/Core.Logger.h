#pragma once

#include "Common.Logger.h"
#include "Common.Types.h"

#include <functional>
#include <string>
#include <utility>

// A journal entry stamped with the current local time.
class TLogItem : public TCommonLogItem {
public:
  TLogItem(std::string Text, uint8_t MessageType);
};

// The agent's journal. Any thread may add entries; they only queue. Flush (the
// once-a-second tick and the destructor) writes them to EVENT in order. A fatal entry
// is stored as an error followed by "Internal error: service will be restarted", and
// the flush that stored it ends the process with exit status 1 so that systemd
// restarts the agent.
//
// Never log while holding the Database lock: the queue lock comes first.
class TLogger {
public:
  using TLoggerItemList = TLockableObjectQueue<TLogItem>;
  static constexpr const char *RestartNotice = "Internal error: service will be restarted";

  TLogger() = default;
  // Flushes; an error of that last flush is swallowed (the database may be gone).
  ~TLogger();
  TLogger(const TLogger &) = delete;
  TLogger &operator=(const TLogger &) = delete;

  void Add(const std::string &Text, uint8_t MessageType);

  void LogError(const std::string &Text) { Add(Text, ltError); }
  void LogWarning(const std::string &Text) { Add(Text, ltWarning); }
  void LogInfo(const std::string &Text) { Add(Text, ltInformation); }
  void LogFatal(const std::string &Text) { Add(Text, ltFatal); }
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
  // SQLite error propagates; the entry being written is lost, later ones stay queued.
  void Flush();
  int PendingCount();

  // What ends the process after a fatal entry was stored; tests may replace it.
  using TExitHandler = std::function<void()>;
  void SetExitHandler(TExitHandler Handler) { FExitHandler = std::move(Handler); }

private:
  bool WriteQueued();

  TLoggerItemList FItems;
  TExitHandler FExitHandler;
};

// The agent's logger; created and freed by TMainClass.
extern TLogger *Logger;
