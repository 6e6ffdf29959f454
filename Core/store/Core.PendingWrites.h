#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

class TDatabase;
class TDatabaseWriter;

// Single rows whose writers do not wait for them (a speed-test result): each is a
// statement run under the lock of the database. While there is a database writer, Add
// hands the row to it and returns at once. Without one, a row that cannot be written
// now (locked, disk full) waits here, up to MaxWrites, and is written by a later Add or
// by the tick's Retry, in order. While there is no database, rows only wait.
class TPendingWrites {
public:
  using TWrite = std::function<void()>;
  static constexpr size_t MaxWrites = 1000;

  // Rows go to Db, through Writer when there is one (it must outlive this object).
  explicit TPendingWrites(TDatabase &Db, TDatabaseWriter *Writer = nullptr);
  // Database and writer as they are at each Add and Retry (null: none).
  using TDatabaseSource = std::function<TDatabase *()>;
  using TWriterSource = std::function<TDatabaseWriter *()>;
  TPendingWrites(TDatabaseSource Db, TWriterSource Writer);
  TPendingWrites(const TPendingWrites &) = delete;
  TPendingWrites &operator=(const TPendingWrites &) = delete;

  // Adds Write and tries every waiting row, oldest first, in one transaction. Raises
  // (after TWriteFaults) only when waiting does not help.
  void Add(TWrite Write);
  // Tries the waiting rows again.
  void Retry();
  size_t Count();

private:
  const TDatabaseSource FDb;
  const TWriterSource FWriter;
  std::mutex FLock;
  std::deque<TWrite> FWrites; // under FLock
};
