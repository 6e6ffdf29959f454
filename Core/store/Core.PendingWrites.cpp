#include "Core.PendingWrites.h"

#include "Common.Types.h"
#include "Core.DB.h"
#include "Core.Writer.h"

#include <memory>
#include <string>

namespace {

// Results handed to the database writer, oldest first.
class TResultBatch : public TWriteBatch {
public:
  explicit TResultBatch(TPendingWrites::TWrite Write) { FWrites.push_back(std::move(Write)); }
  void Write() override {
    for (const auto &Write : FWrites)
      Write();
  }
  bool Absorb(TWriteBatch &Later) override {
    auto *Results = dynamic_cast<TResultBatch *>(&Later);
    if (!Results)
      return false;
    for (auto &Write : Results->FWrites)
      FWrites.push_back(std::move(Write));
    // Past the bound the oldest go, as in TPendingWrites.
    while (FWrites.size() > TPendingWrites::MaxWrites)
      FWrites.pop_front();
    return true;
  }
  std::string Contents() const override {
    return Format("%d speed-test results", static_cast<int>(FWrites.size()));
  }

private:
  std::deque<TPendingWrites::TWrite> FWrites;
};

} // namespace

TPendingWrites::TPendingWrites(TDatabase &Db, TDatabaseWriter *Writer)
    : FDb([&Db] { return &Db; }), FWriter([Writer] { return Writer; }) {}

TPendingWrites::TPendingWrites(TDatabaseSource Db, TWriterSource Writer)
    : FDb(std::move(Db)), FWriter(std::move(Writer)) {}

void TPendingWrites::Add(TWrite Write) {
  // The writer stores it on its own thread: the caller never waits.
  if (TDatabaseWriter *Writer = FWriter()) {
    Writer->Hand(std::make_unique<TResultBatch>(std::move(Write)));
    return;
  }
  {
    std::lock_guard<std::mutex> Guard(FLock);
    FWrites.push_back(std::move(Write));
    // Past the bound the oldest row goes: a day of failures keeps the newest results.
    while (FWrites.size() > MaxWrites)
      FWrites.pop_front();
  }
  Retry();
}

void TPendingWrites::Retry() {
  TDatabase *Target = FDb();
  std::unique_lock<std::mutex> Guard(FLock);
  if (FWrites.empty() || !Target)
    return;
  TDatabase &Db = *Target;
  try {
    TLockGuard<TSQLiteDBEx> DatabaseGuard(Db);
    RunInTransaction(Db, [this] {
      for (const TWrite &Write : FWrites)
        Write();
    });
  } catch (const ESQLiteException &E) {
    Guard.unlock();
    // Returns when waiting helps: the rows stay for the next try.
    Db.WriteFaults().Failed(E);
    return;
  }
  FWrites.clear();
  Guard.unlock();
  Db.WriteFaults().Succeeded();
}

size_t TPendingWrites::Count() {
  std::lock_guard<std::mutex> Guard(FLock);
  return FWrites.size();
}
