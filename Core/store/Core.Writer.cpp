#include "Core.Writer.h"

#include "Core.DB.h"
#include "Core.Faults.h"
#include "Core.Logger.h"

#include <syslog.h>

#include <algorithm>
#include <limits>

TDatabaseWriter::TDatabaseWriter(TDatabase &Db) : TWaitableThread(false), FDb(Db) {
  Start();
}

TDatabaseWriter::~TDatabaseWriter() {
  StopAndWait();
  // After a fatal failure the body has ended without its last try.
  TakeHanded();
  if (!FWaiting.empty())
    ReportUnstored(FFatal.empty() ? std::string("at stop") : ": " + FFatal);
  NoteTried(FHandedCount);
}

void TDatabaseWriter::Hand(std::unique_ptr<TWriteBatch> Batch) {
  {
    std::lock_guard Guard(FLock);
    FHanded.push_back(std::move(Batch));
    ++FHandedCount;
  }
  FWake.SetEvent();
}

bool TDatabaseWriter::WaitTried(std::chrono::milliseconds Timeout) {
  std::unique_lock Guard(FLock);
  const uint64_t Target = FHandedCount;
  return FTriedChanged.wait_for(Guard, Timeout,
                                [&] { return FTriedCount >= Target || Finished(); });
}

size_t TDatabaseWriter::Waiting() {
  std::lock_guard Guard(FLock);
  return FHanded.size() + FWaitingCount.load();
}

void TDatabaseWriter::ProtectedExecute() {
  while (!Terminated()) {
    const bool Pending = !FWaiting.empty();
    WaitForAny({&FShutdown, &FWake}, std::chrono::milliseconds(Pending ? RetryMs : -1));
    if (Terminated())
      break;
    const uint64_t Handed = TakeHanded();
    BeginWork(Faults::LockBudget() + Faults::Scaled(std::chrono::seconds(30)));
    Write();
    EndWork();
    NoteTried(Handed);
  }
  // The last try at stop: what is still locked out is counted, not waited for.
  const uint64_t Handed = TakeHanded();
  if (FWaiting.empty())
    return;
  try {
    StoreWaiting();
  } catch (const std::exception &E) {
    // At stop a failure ends nothing more: it is named with what it kept out.
    ReportUnstored(Format("at stop: %s", E.what()));
  }
  FWaiting.clear();
  FWaitingCount.store(0);
  NoteTried(Handed);
}

void TDatabaseWriter::HandleError(const std::exception &E) {
  TWaitableThread::HandleError(E);
  {
    std::lock_guard Guard(FLock);
    FFatal = E.what();
    // No try will come: waiters return.
    FTriedCount = std::numeric_limits<uint64_t>::max();
  }
  FTriedChanged.notify_all();
}

uint64_t TDatabaseWriter::TakeHanded() {
  std::deque<std::unique_ptr<TWriteBatch>> Handed;
  uint64_t Count;
  {
    std::lock_guard Guard(FLock);
    Handed.swap(FHanded);
    Count = FHandedCount;
  }
  for (auto &Batch : Handed) {
    // Into the waiting batch of its kind; the kinds write tables of their own, so only
    // the order within a kind counts.
    auto Into = std::find_if(FWaiting.rbegin(), FWaiting.rend(),
                             [&](const auto &Waiting) { return Waiting->Absorb(*Batch); });
    if (Into == FWaiting.rend())
      FWaiting.push_back(std::move(Batch));
  }
  FWaitingCount.store(FWaiting.size());
  return Count;
}

// One transaction for every waiting batch, each told once it is committed.
void TDatabaseWriter::StoreWaiting() {
  {
    TLockGuard<TSQLiteDBEx> Guard(FDb);
    RunInTransaction(FDb, [this] {
      for (const auto &Batch : FWaiting)
        Batch->Write();
    });
  }
  for (const auto &Batch : FWaiting)
    Batch->Stored();
}

// A failure that time heals keeps every waiting batch for the next try.
void TDatabaseWriter::Write() {
  if (FWaiting.empty())
    return;
  try {
    StoreWaiting();
  } catch (const ESQLiteException &E) {
    // Returns when waiting helps; raises (ending the writer) when it does not.
    FDb.WriteFaults().Failed(E);
    return;
  }
  FWaiting.clear();
  FWaitingCount.store(0);
  FDb.WriteFaults().Succeeded();
}

void TDatabaseWriter::NoteTried(uint64_t Handed) {
  {
    std::lock_guard Guard(FLock);
    FTriedCount = std::max(FTriedCount, Handed);
  }
  FTriedChanged.notify_all();
}

// To the system journal: the database cannot take it, and the agent's journal lives there.
void TDatabaseWriter::ReportUnstored(const std::string &When) {
  for (const auto &Batch : FWaiting)
    WriteSystemJournal(LOG_ERR, Format("%s could not be stored%s%s", Batch->Contents().c_str(),
                                       When.rfind(":", 0) == 0 ? "" : " ", When.c_str()));
}
