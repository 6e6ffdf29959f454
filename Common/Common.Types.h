#pragma once

#include <array>
#include <atomic>
#include <cassert>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using TJsonObject = nlohmann::ordered_json;

// JSON from another program nests at most this deep (the outermost array or object
// is level 1): an alert list needs three levels, and printing, comparing or copying a
// value recurses once per level.
constexpr int MaxJsonDepth = 32;
// Parses Text like TJsonObject::parse, and raises TJsonObject::parse_error also for
// a value nested deeper than MaxJsonDepth, before it is built.
TJsonObject ParseJsonText(const std::string &Text);

// Owns one file descriptor and closes it on destruction.
class TUniqueFd {
public:
  TUniqueFd() = default;
  explicit TUniqueFd(int Fd) : FFd(Fd) {}
  ~TUniqueFd();
  TUniqueFd(TUniqueFd &&Other) noexcept : FFd(Other.Release()) {}
  TUniqueFd &operator=(TUniqueFd &&Other) noexcept;
  TUniqueFd(const TUniqueFd &) = delete;
  TUniqueFd &operator=(const TUniqueFd &) = delete;

  int Get() const { return FFd; }
  bool Valid() const { return FFd >= 0; }
  int Release();
  void Reset(int Fd = -1);

private:
  int FFd = -1;
};

enum class TWaitResult { wrSignaled, wrTimeout };

// A waitable event on an eventfd, so that a worker can wait on it together with
// another event or a socket in one poll(). An auto-reset event is consumed by the
// wait that sees it; a manual-reset event stays set until ResetEvent.
class TEvent {
public:
  explicit TEvent(bool ManualReset = false, bool InitialState = false);
  TEvent(const TEvent &) = delete;
  TEvent &operator=(const TEvent &) = delete;

  void SetEvent();
  void ResetEvent();
  // Waits without a time limit when Timeout is negative.
  TWaitResult WaitFor(std::chrono::milliseconds Timeout = std::chrono::milliseconds(-1));
  bool IsSet() const;
  int Handle() const { return FFd.Get(); }
  bool ManualReset() const { return FManualReset; }
  // Consumes the signal after a poll() reported the handle readable; false when
  // another waiter took it first.
  bool TryConsume();

private:
  TUniqueFd FFd;
  bool FManualReset;
};

// Waits until one of the events is set or the time-out passes. Returns the index
// of the event that was set (consuming it when auto-reset), or -1 on time-out.
// A negative time-out waits without limit.
int WaitForAny(std::initializer_list<TEvent *> Events, std::chrono::milliseconds Timeout);

// Base of every worker. Concrete workers call Start() at the end of their
// constructor (unless created suspended) and StopAndWait() first thing in their
// destructor: C++ destroys the derived part before the base destructor runs, so
// the body must have ended by then.
class TCommonWaitableThread {
public:
  explicit TCommonWaitableThread(bool CreateSuspended);
  virtual ~TCommonWaitableThread();
  TCommonWaitableThread(const TCommonWaitableThread &) = delete;
  TCommonWaitableThread &operator=(const TCommonWaitableThread &) = delete;

  void Start();
  // Asks the body to stop: sets Terminated and then calls TerminatedSet.
  void Terminate();
  // Terminate, then wait for the body to end (no time limit). Safe to call twice.
  void StopAndWait();
  bool Terminated() const { return FTerminated.load(); }
  bool Finished() const { return FFinished.load(); }
  bool Started() const { return FThread.joinable(); }
  // A non-std::exception that escaped the body, kept as the thread's fatal exception.
  std::exception_ptr FatalException() const { return FFatalException; }
  // The most-derived class name, for log texts ("TUptimeMonitor").
  std::string ClassName() const;

protected:
  virtual void TerminatedSet();
  virtual void ProtectedExecute() = 0;
  virtual void HandleError(const std::exception &E) = 0;

  TEvent FShutdown{false, false};

private:
  void Execute();

  std::thread FThread;
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FFinished{false};
  std::exception_ptr FFatalException;
};

// RAII guard for anything with Lock()/Unlock().
template <class TLockable> class TLockGuard {
public:
  explicit TLockGuard(TLockable &Object) : FObject(Object) { FObject.Lock(); }
  ~TLockGuard() { FObject.Unlock(); }
  TLockGuard(const TLockGuard &) = delete;
  TLockGuard &operator=(const TLockGuard &) = delete;

private:
  TLockable &FObject;
};

// Recursive lock with a count of Lock calls not yet matched by Unlock.
class TLockCounter {
public:
  void Lock();
  void Unlock();
  int LockCount() const { return FLockCount; }

private:
  std::recursive_mutex FCriticalSection;
  int FLockCount = 0;
};

// Owning queue that carries its own lock. It does not lock itself: callers wrap
// every access in Lock/Unlock (TLockGuard). Destroying it while locked is a
// programming error.
template <class T> class TLockableObjectQueue {
public:
  TLockableObjectQueue() = default;
  ~TLockableObjectQueue() {
    assert(FLock.LockCount() == 0 && "Common.Types: queue destroyed while locked");
  }
  void Lock() { FLock.Lock(); }
  void Unlock() { FLock.Unlock(); }
  int LockCount() const { return FLock.LockCount(); }

  void Enqueue(std::unique_ptr<T> Item) { FItems.push_back(std::move(Item)); }
  // Removes the head and frees it.
  void Dequeue() { FItems.pop_front(); }
  // Removes the head and hands it to the caller.
  std::unique_ptr<T> Extract() {
    auto Item = std::move(FItems.front());
    FItems.pop_front();
    return Item;
  }
  T *Peek() const { return FItems.front().get(); }
  int Count() const { return static_cast<int>(FItems.size()); }
  void Clear() { FItems.clear(); }

private:
  TLockCounter FLock;
  std::deque<std::unique_ptr<T>> FItems;
};

// Owning list that carries its own lock; same locking rules as the queue.
template <class T> class TLockableObjectList {
public:
  TLockableObjectList() = default;
  virtual ~TLockableObjectList() {
    assert(FLock.LockCount() == 0 && "Common.Types: list destroyed while locked");
  }
  void Lock() { FLock.Lock(); }
  void Unlock() { FLock.Unlock(); }
  int LockCount() const { return FLock.LockCount(); }

  int Add(std::unique_ptr<T> Item) {
    FItems.push_back(std::move(Item));
    return Count() - 1;
  }
  void Insert(int Index, std::unique_ptr<T> Item) {
    FItems.insert(FItems.begin() + CheckedIndex(Index, true), std::move(Item));
  }
  void Delete(int Index) { FItems.erase(FItems.begin() + CheckedIndex(Index)); }
  std::unique_ptr<T> Extract(int Index) {
    auto Item = std::move(FItems[CheckedIndex(Index)]);
    FItems.erase(FItems.begin() + Index);
    return Item;
  }
  int IndexOf(const T *Item) const {
    for (int I = 0; I < Count(); ++I)
      if (FItems[I].get() == Item)
        return I;
    return -1;
  }
  T *Items(int Index) const { return FItems[CheckedIndex(Index)].get(); }
  T *operator[](int Index) const { return Items(Index); }
  int Count() const { return static_cast<int>(FItems.size()); }
  void Clear() { FItems.clear(); }
  auto begin() const { return FItems.begin(); }
  auto end() const { return FItems.end(); }

private:
  size_t CheckedIndex(int Index, bool AllowEnd = false) const {
    if (Index < 0 || Index > Count() || (!AllowEnd && Index == Count()))
      throw std::out_of_range("List index out of bounds (" + std::to_string(Index) + ")");
    return static_cast<size_t>(Index);
  }

  TLockCounter FLock;
  std::vector<std::unique_ptr<T>> FItems;
};

struct TGuid {
  std::array<uint8_t, 16> Bytes{};

  static TGuid NewGuid();
  // Parses the registry form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"; throws
  // std::invalid_argument for anything else.
  static TGuid FromString(const std::string &Text);
  // Registry form: upper-case hexadecimal, 8-4-4-4-12 digits, in braces.
  std::string ToString() const;
  bool IsEmpty() const;
  bool operator==(const TGuid &Other) const = default;
};

// Persistent item with a GUID; subclasses add their own JSON members.
class TManagedItem {
public:
  TManagedItem();
  virtual ~TManagedItem() = default;

  const TGuid &Guid() const { return FGuid; }
  void SetGuid(const TGuid &Value) { FGuid = Value; }

  // Reads "guid"; a missing, non-string or malformed value throws.
  virtual void ReadFields(const TJsonObject &Json);
  virtual void WriteFields(TJsonObject &Json) const;

private:
  TGuid FGuid;
};

// printf-style formatting into a std::string ("%s has started").
std::string Format(const char *Fmt, ...) __attribute__((format(printf, 1, 2)));

enum TTestState { tsIdle = 0, tsUpload = 1, tsDownload = 2 };

// "major.minor.release", with " build N" when the build number is not 0.
std::string GetAppVersion();
std::string FormatAppVersion(int Major, int Minor, int Release, int Build);

// Natural order of two texts: letters without regard to ASCII case, runs of digits by their
// value ("pc2" < "PC10"). Returns <0, 0 or >0 like strcmp.
int CompareNatural(const std::string &A, const std::string &B);

// Duration wording with hours, minutes and seconds to two significant digits: "45 sec",
// "1 min 10 sec" (for 74 s), "1 hr 5 min". Lower digits are cut, not rounded up, so a
// duration is never shown longer than it was. Negative durations give an empty text.
std::string DurationText(int64_t Seconds);
