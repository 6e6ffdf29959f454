#pragma once

#include "General.DateTime.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

// Every SQLite failure: "<text of the result code>: <SQLite's own message>". Code is
// SQLite's primary result code (SQLITE_BUSY, SQLITE_FULL, ...), 0 for a misuse of
// this layer, so that callers can tell a failure that time heals from one that it
// does not.
class ESQLiteException : public std::runtime_error {
public:
  explicit ESQLiteException(const std::string &Message, int Code = 0)
      : std::runtime_error(Message), FCode(Code) {}
  int Code() const { return FCode; }

private:
  int FCode;
};

// One SQLite connection with at most one prepared statement at a time, used by
// one thread at a time: SQLite's own per-call locking is off, and TSQLiteDBEx
// is the form to share between threads.
//
// Usage of a statement (always under the lock for TSQLiteDBEx):
//   TLockGuard<TDatabase> Lock(*Database);
//   TSQLiteQuery Query(*Database, "SELECT ... WHERE X = ?");
//   Database->SetParamAsInt(1, 5);
//   while (Database->Next()) ... Database->GetFieldAsString(0) ...
//
// Dates and times are stored as local-time text: "yyyy-mm-dd", "hh:nn:ss" and
// "yyyy-mm-dd hh:nn:ss".
class TSQLiteDB {
public:
  // Opens (creating if missing) FileName and registers the collations "USER" and
  // "USERNOCASE" and the functions "uupper" and "ulower". A derived class calls
  // InitializeDatabase() at the end of its own constructor (C++ does not dispatch
  // virtual calls from a base constructor). FollowLinks false refuses a FileName that
  // is or goes through a symbolic link (SQLITE_OPEN_NOFOLLOW, "Unable to open the
  // database file"); SQLite never follows a link as the WAL or journal anyway.
  explicit TSQLiteDB(const std::string &FileName, bool FollowLinks = true);
  // Frees an open statement and closes the connection; errors cannot be reported here,
  // call Close() first to see them.
  virtual ~TSQLiteDB();
  TSQLiteDB(const TSQLiteDB &) = delete;
  TSQLiteDB &operator=(const TSQLiteDB &) = delete;

  // Closes the connection; throws ESQLiteException when SQLite refuses.
  void Close();

  const std::string &FileName() const { return FFileName; }
  bool InTransaction() const { return FInTransaction; }
  int64_t LastInsertRowId();
  int RowsAffected();
  int Version() { return GetVersion(); }
  void SetVersion(int Value);
  int GetVersion();
  const std::vector<std::string> &Columns() const { return FColumns; }
  bool NullEmptyStrings() const { return FNullEmptyStrings; }
  void SetNullEmptyStrings(bool Value) { FNullEmptyStrings = Value; }
  bool NullZeroDateTime() const { return FNullZeroDateTime; }
  void SetNullZeroDateTime(bool Value) { FNullZeroDateTime = Value; }

  void SetBusyTimeout(int TimeOutMs);
  void Vacuum();

  // Runs one or more statements separated by semicolons; no parameters.
  void ExecSQL(const std::string &SQL);
  // Keeps the whole result as a flat table: cells 0 .. columns-1 are the column
  // names, then the rows follow. Readable until the next FetchTable.
  void FetchTable(const std::string &SQL);
  // Cell Index of the last FetchTable; empty for NULL. Out of range is an assertion.
  std::string GetResultSet(int Index) const;
  int ResultRows() const { return FResultRows; }
  int ResultColumns() const { return FResultColumns; }

  // Prepared statement. Opening while one is open is a programming error.
  void OpenQuery(const std::string &SQL);
  // One step: true when it yielded a row, false when the statement is done. A
  // failed step raises, so that a read error is never taken for "no rows".
  bool Next();
  // Step and reset; for statements that change data. Bindings stay.
  void Exec();
  void Reset();
  void FreeQuery();
  bool QueryOpen() const { return FPrepStmt != nullptr; }

  // Parameters, index from 1.
  void SetParamAsInt(int Index, int Value);
  void SetParamAsInt64(int Index, int64_t Value);
  void SetParamAsDouble(int Index, double Value);
  void SetParamAsBool(int Index, bool Value);
  // NULL for an empty string when NullEmptyStrings is on.
  void SetParamAsString(int Index, const std::string &Value);
  // Bytes as a BLOB (never NULL).
  void SetParamAsBlob(int Index, const std::string &Value);
  // NULL for a zero value when NullZeroDateTime is on.
  void SetParamAsDate(int Index, TDateTime Value);
  void SetParamAsTime(int Index, TDateTime Value);
  void SetParamAsDateTime(int Index, TDateTime Value);
  void ParamSetNull(int Index);

  // Named parameters: Name without the colon; the SQL uses ":NAME".
  void SetParamByNameAsInt(const std::string &Name, int Value);
  void SetParamByNameAsInt64(const std::string &Name, int64_t Value);
  void SetParamByNameAsDouble(const std::string &Name, double Value);
  void SetParamByNameAsBool(const std::string &Name, bool Value);
  void SetParamByNameAsString(const std::string &Name, const std::string &Value);
  void SetParamByNameAsBlob(const std::string &Name, const std::string &Value);
  void SetParamByNameAsDate(const std::string &Name, TDateTime Value);
  void SetParamByNameAsTime(const std::string &Name, TDateTime Value);
  void SetParamByNameAsDateTime(const std::string &Name, TDateTime Value);
  void ParamByNameSetNull(const std::string &Name);

  // Columns, index from 0.
  int GetFieldAsInt(int Index);
  int64_t GetFieldAsInt64(int Index);
  double GetFieldAsDouble(int Index);
  bool GetFieldAsBool(int Index);
  // Empty for NULL.
  std::string GetFieldAsString(int Index);
  // The bytes of a BLOB (or of a text); empty for NULL.
  std::string GetFieldAsBlob(int Index);
  // The same without a copy, valid until the statement moves on.
  std::string_view GetFieldAsBlobView(int Index);
  bool GetFieldIsNull(int Index);
  // 0 for NULL or a text that does not parse.
  TDateTime GetFieldAsDate(int Index);
  TDateTime GetFieldAsTime(int Index);
  TDateTime GetFieldAsDateTime(int Index);

  // Column by name (letter case ignored).
  int GetFieldByNameAsInt(const std::string &Name);
  int64_t GetFieldByNameAsInt64(const std::string &Name);
  bool GetFieldByNameAsBool(const std::string &Name);
  std::string GetFieldByNameAsString(const std::string &Name);
  double GetFieldByNameAsDouble(const std::string &Name);
  TDateTime GetFieldByNameAsDate(const std::string &Name);
  TDateTime GetFieldByNameAsTime(const std::string &Name);
  TDateTime GetFieldByNameAsDateTime(const std::string &Name);
  bool GetFieldByNameIsNull(const std::string &Name);

  // Text for a SQLite result code ("Abort due to constraint violation").
  static std::string ResultCodeText(int Code);

protected:
  // Called before almost every operation; TSQLiteDBEx refuses access without its lock.
  virtual void CheckAccess() {}
  // Sets up the schema; called by the most-derived constructor.
  virtual void InitializeDatabase() = 0;

private:
  void Check(int Result);
  void CheckWithMessage(int Result, char *Message);
  int ParamIndex(int Index);
  int ParamIndexByName(const std::string &Name);
  int ColumnIndex(int Index);
  int ColumnIndexByName(const std::string &Name);
  // The column's text, valid until the statement moves on.
  std::string_view FieldText(int Index);
  void FreeResultSet();
  void RegisterFunctions();

  char **FResultSet = nullptr;
  int FResultRows = 0;
  int FResultColumns = 0;
  sqlite3_stmt *FPrepStmt = nullptr;
  std::vector<std::string> FColumns;
  sqlite3 *FDBHandle = nullptr;
  bool FInTransaction = false;
  std::string FFileName;
  bool FNullEmptyStrings = false;
  bool FNullZeroDateTime = false;
};

// TSQLiteDB with a recursive lock; every access without the lock raises
// "Database access requires locking".
class TSQLiteDBEx : public TSQLiteDB {
public:
  explicit TSQLiteDBEx(const std::string &FileName, bool FollowLinks = true)
      : TSQLiteDB(FileName, FollowLinks) {}

  void Lock();
  // More Unlock than Lock calls leaves the count negative; the next access then
  // raises "Database locking is not balanced".
  void Unlock();
  int LockCount() const { return FLockCount; }

protected:
  // Access requires that the calling thread holds the lock, not just that some
  // thread does.
  void CheckAccess() override;

private:
  std::recursive_mutex FCriticalSection;
  std::atomic<int> FLockCount = 0;
  std::atomic<std::thread::id> FOwner;
};

// Opens a statement and frees it when leaving the scope. Free() reports an error
// that the destructor would have to swallow.
class TSQLiteQuery {
public:
  TSQLiteQuery(TSQLiteDB &DB, const std::string &SQL);
  ~TSQLiteQuery();
  TSQLiteQuery(const TSQLiteQuery &) = delete;
  TSQLiteQuery &operator=(const TSQLiteQuery &) = delete;
  void Free();

private:
  TSQLiteDB &FDB;
  bool FOpen = true;
};
