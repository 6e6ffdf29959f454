#pragma once

#include "Core.Types.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

class TDatabase;

// Rows of one kind (ping cycles, a speed-test result) handed to the database writer.
class TWriteBatch {
public:
  virtual ~TWriteBatch() = default;
  // Writes every row. The caller holds the lock of the writer's database inside a
  // transaction.
  virtual void Write() = 0;
  // Takes the rows of Later, a batch handed after this one, into this one; false when
  // Later is of another kind and stays a batch of its own.
  virtual bool Absorb(TWriteBatch &Later) = 0;
  // After the transaction that wrote the batch was committed.
  virtual void Stored() {}
  // What the batch holds, for the system journal when it cannot be stored ("12 ping
  // cycles").
  virtual std::string Contents() const = 0;
};

// Stores what the measuring workers (pings, speed tests) hand it in its database, on a
// thread of its own, so that they never wait for the database. A write that fails because another
// program holds the lock or the disk is full keeps its batches here, in the order they
// came; a later batch of the same kind is folded into the waiting one, and all are
// tried again when the next batch comes and once a second. TWriteFaults decides when
// waiting no longer helps: that failure ends the agent as any worker's does, and what
// was waiting is counted in the system journal. At stop the thread tries once more;
// what still cannot be stored is counted there as well.
class TDatabaseWriter : public TWaitableThread {
public:
  static constexpr int64_t RetryMs = 1000;

  explicit TDatabaseWriter(TDatabase &Db);
  ~TDatabaseWriter() override;

  // Never waits for the database.
  void Hand(std::unique_ptr<TWriteBatch> Batch);
  // Waits until every batch handed before the call has been tried at least once (or
  // the writer has ended); false when Timeout passed first.
  bool WaitTried(std::chrono::milliseconds Timeout);
  // Batches handed and not yet stored.
  size_t Waiting();

protected:
  void ProtectedExecute() override;
  void HandleError(const std::exception &E) override;

private:
  // Moves the handed batches behind the waiting ones; returns how many were handed so far.
  uint64_t TakeHanded();
  void StoreWaiting();
  void Write();
  void NoteTried(uint64_t Handed);
  void ReportUnstored(const std::string &When);

  TDatabase &FDb;
  std::mutex FLock;
  std::condition_variable FTriedChanged;
  std::deque<std::unique_ptr<TWriteBatch>> FHanded; // under FLock
  uint64_t FHandedCount = 0;                        // under FLock
  uint64_t FTriedCount = 0;                         // under FLock
  std::atomic<size_t> FWaitingCount{0};
  TEvent FWake;
  std::deque<std::unique_ptr<TWriteBatch>> FWaiting; // the writer thread's
  std::string FFatal; // under FLock: why the writer ended after a failure
};
