/*
 * Wraps one SQLite connection: it opens the database, registers locale-aware collations and case
 * functions, runs SQL and turns failing result codes into ESQLiteException. One prepared statement
 * can be open at a time: OpenQuery compiles it, the SetParam methods bind values, Next or Exec
 * steps it, the GetField methods read the current row, and FreeQuery releases it. FetchTable is a
 * separate path that keeps a whole result in memory for GetResultSet. Many methods start with
 * CheckAccess, which in TSQLiteDBEx throws unless the calling thread holds the lock. TSQLiteQuery
 * ties the open statement to a scope.
 */
#include "General.SQLiteDB.h"

#include <cassert>
#include <climits>
#include <clocale>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <langinfo.h>
#include <locale.h>
#include <sqlite3.h>
#include <strings.h>

namespace {

// The process locale may be "C"; comparisons and case mapping need a UTF-8 locale.
locale_t Utf8Locale() {
  // Created once, on the first call, and kept for the life of the process; C++ makes this
  // initialisation safe between threads.
  static locale_t Locale = [] {
    locale_t L = newlocale(LC_ALL_MASK, "", nullptr);
    // A user locale with another character set, such as ISO-8859-1, is given up because the
    // database text is handled as UTF-8.
    if (L && std::strcmp(nl_langinfo_l(CODESET, L), "UTF-8") != 0) {
      freelocale(L);
      L = nullptr;
    }
    if (!L)
      L = newlocale(LC_ALL_MASK, "C.UTF-8", nullptr);
    // Without any UTF-8 locale, non-ASCII bytes are compared and mapped as they are.
    if (!L)
      L = newlocale(LC_ALL_MASK, "C", nullptr);
    return L;
  }();
  return Locale;
}

// Decodes UTF-8 of a given length, as SQLite's collation callbacks pass text without a terminating
// zero. mbrtowc follows the thread's locale, so uselocale switches it for this thread only and the
// old one is put back at the end.
std::wstring Widen(const char *Text, size_t Length) {
  std::wstring Result;
  Result.reserve(Length);
  mbstate_t State{};
  locale_t Old = uselocale(Utf8Locale());
  size_t Pos = 0;
  while (Pos < Length) {
    wchar_t Char;
    size_t Used = std::mbrtowc(&Char, Text + Pos, Length - Pos, &State);
    // -1 means an invalid sequence, -2 one cut off by the end of the text. A lone byte 0xE9 at the
    // end thus becomes the character 0xE9.
    if (Used == static_cast<size_t>(-1) || Used == static_cast<size_t>(-2)) {
      Char = static_cast<unsigned char>(Text[Pos]); // invalid UTF-8: take the byte as is
      Used = 1;
      // The state may hold half a character, which would spoil the decoding of the next byte.
      State = mbstate_t{};
    } else if (Used == 0) {
      // mbrtowc returns 0 for a zero byte; without stepping over it the loop would not end.
      Used = 1;
    }
    Result.push_back(Char);
    Pos += Used;
  }
  uselocale(Old);
  return Result;
}

std::string Narrow(const std::wstring &Text) {
  std::string Result;
  locale_t Old = uselocale(Utf8Locale());
  mbstate_t State{};
  char Buffer[MB_LEN_MAX];
  for (wchar_t Char : Text) {
    size_t Length = std::wcrtomb(Buffer, Char, &State);
    // The locale cannot express this character: a question mark takes its place and the conversion
    // goes on.
    if (Length == static_cast<size_t>(-1)) {
      Result.push_back('?');
      State = mbstate_t{};
    } else {
      Result.append(Buffer, Length);
    }
  }
  uselocale(Old);
  return Result;
}

// Indexes that use this collation are stored in the order it returns. Changing the comparison, or
// running under a locale that sorts differently, leaves existing indexes out of order until they
// are rebuilt with REINDEX.
int CompareUser(void *, int LengthA, const void *A, int LengthB, const void *B) {
  std::wstring WA = Widen(static_cast<const char *>(A), LengthA);
  std::wstring WB = Widen(static_cast<const char *>(B), LengthB);
  return wcscoll_l(WA.c_str(), WB.c_str(), Utf8Locale());
}

// Maps one character to one character, so the length never changes: "ß" does not become "SS".
std::wstring Upper(std::wstring Text) {
  for (wchar_t &Char : Text)
    Char = towupper_l(Char, Utf8Locale());
  return Text;
}

std::wstring Lower(std::wstring Text) {
  for (wchar_t &Char : Text)
    Char = towlower_l(Char, Utf8Locale());
  return Text;
}

// Folds both sides to upper case before collating, so in a UTF-8 locale "äb" and "ÄB" compare
// equal. The rule about existing indexes applies here too.
int CompareUserNoCase(void *, int LengthA, const void *A, int LengthB, const void *B) {
  std::wstring WA = Upper(Widen(static_cast<const char *>(A), LengthA));
  std::wstring WB = Upper(Widen(static_cast<const char *>(B), LengthB));
  return wcscoll_l(WA.c_str(), WB.c_str(), Utf8Locale());
}

// The mapping is a template argument, so each instance has the plain function signature that
// SQLite expects of a callback.
template <std::wstring (*Map)(std::wstring)>
void MapFunction(sqlite3_context *Context, int, sqlite3_value **Arguments) {
  // The text must be fetched before its byte count: sqlite3_value_text may convert the value, and
  // sqlite3_value_bytes then gives the length of the converted text. An SQL NULL yields a null
  // pointer and leads to an empty string, not to NULL.
  auto Text = reinterpret_cast<const char *>(sqlite3_value_text(Arguments[0]));
  std::string Result =
      Text ? Narrow(Map(Widen(Text, static_cast<size_t>(sqlite3_value_bytes(Arguments[0])))))
           : std::string();
  // SQLITE_TRANSIENT makes SQLite copy the text, which is needed because Result dies on return.
  sqlite3_result_text(Context, Result.c_str(), -1, SQLITE_TRANSIENT);
}

} // namespace

// The position in the table is SQLite's primary result code, so the order must not change: code 5
// gives "The database file is locked". SQLITE_ROW and SQLITE_DONE lie beyond the table and are
// handled apart; other codes, such as 26, give "Unknown DB error (26)".
std::string TSQLiteDB::ResultCodeText(int Code) {
  static const char *const Texts[] = {"Successful result",
                                      "SQL error or missing database",
                                      "An internal logic error in SQLite",
                                      "Access permission denied",
                                      "Callback routine requested an abort",
                                      "The database file is locked",
                                      "A table in the database is locked",
                                      "A malloc() failed",
                                      "Attempt to write a readonly database",
                                      "Operation terminated by sqlite_interrupt()",
                                      "Disk I/O error occurred",
                                      "The database disk image is malformed",
                                      "(Internal Only) Table or record not found",
                                      "Insertion failed because database is full",
                                      "Unable to open the database file",
                                      "Database lock protocol error",
                                      "(Internal Only) Database table is empty",
                                      "The database schema changed",
                                      "Too much data for one row of a table",
                                      "Abort due to constraint violation",
                                      "Data type mismatch",
                                      "Library used incorrectly",
                                      "Used OS features not supported on host",
                                      "Authorization denied"};
  if (Code >= 0 && Code < static_cast<int>(std::size(Texts)))
    return Texts[Code];
  if (Code == SQLITE_ROW)
    return "sqlite_step() has another row ready";
  if (Code == SQLITE_DONE)
    return "sqlite_step() has finished executing";
  return "Unknown DB error (" + std::to_string(Code) + ")";
}

TSQLiteDB::TSQLiteDB(const std::string &FileName, bool FollowLinks) : FFileName(FileName) {
  // SQLITE_OPEN_NOMUTEX turns off SQLite's own locking of the connection, so callers must keep two
  // threads from using it at once. SQLITE_OPEN_NOFOLLOW makes opening fail when the path contains
  // a symbolic link.
  const int Flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX |
                    (FollowLinks ? 0 : SQLITE_OPEN_NOFOLLOW);
  int Result = sqlite3_open_v2(FileName.c_str(), &FDBHandle, Flags, nullptr);
  if (Result != SQLITE_OK) {
    std::string Message = ResultCodeText(Result);
    // SQLite usually hands out a handle even when opening fails. It must be closed here, since the
    // destructor does not run after a throwing constructor, and its message must be read before
    // that.
    if (FDBHandle) {
      Message += std::string(": ") + sqlite3_errmsg(FDBHandle);
      sqlite3_close(FDBHandle);
      FDBHandle = nullptr;
    }
    // The low byte is the primary code: an extended code 526 (0x20E) becomes 14.
    throw ESQLiteException(Message, Result & 0xFF);
  }
  // Keep the extended codes out of the way: the text table is keyed by primary codes.
  sqlite3_extended_result_codes(FDBHandle, 0);
  RegisterFunctions();
}

// Statement and result go first, because sqlite3_close refuses to close a connection with an
// unfinalized statement. Results are ignored here; Close reports them.
TSQLiteDB::~TSQLiteDB() {
  if (FPrepStmt)
    sqlite3_finalize(FPrepStmt);
  FreeResultSet();
  if (FDBHandle)
    sqlite3_close(FDBHandle);
}

void TSQLiteDB::Close() {
  if (!FDBHandle)
    return;
  if (FPrepStmt) {
    sqlite3_finalize(FPrepStmt);
    // Cleared so that neither FreeQuery nor the destructor finalizes the statement a second time.
    FPrepStmt = nullptr;
    FColumns.clear();
  }
  FreeResultSet();
  // Throws before the handle is cleared, so after a failed close the connection is still held and
  // Close can be called again.
  Check(sqlite3_close(FDBHandle));
  FDBHandle = nullptr;
}

// Collations and functions belong to a connection, not to the database file, so they are
// registered at every opening. SQL that uses them, for example COLLATE USERNOCASE or uupper(x),
// fails in a connection without them.
void TSQLiteDB::RegisterFunctions() {
  Check(sqlite3_create_collation(FDBHandle, "USER", SQLITE_UTF8, nullptr, CompareUser));
  Check(sqlite3_create_collation(FDBHandle, "USERNOCASE", SQLITE_UTF8, nullptr, CompareUserNoCase));
  // SQLITE_DETERMINISTIC promises the same output for the same input, which lets SQLite reuse
  // results and allow the functions in indexes.
  const int Flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC;
  Check(sqlite3_create_function(FDBHandle, "uupper", 1, Flags, nullptr, MapFunction<Upper>, nullptr,
                                nullptr));
  Check(sqlite3_create_function(FDBHandle, "ulower", 1, Flags, nullptr, MapFunction<Lower>, nullptr,
                                nullptr));
}

void TSQLiteDB::Check(int Result) {
  // SQLITE_ROW and SQLITE_DONE are the normal outcomes of a step, not errors.
  if (Result == SQLITE_OK || Result == SQLITE_ROW || Result == SQLITE_DONE)
    return;
  std::string Message = ResultCodeText(Result);
  // sqlite3_errmsg describes the connection's latest call, so no other SQLite call may come
  // between the failing one and this.
  const char *Own = FDBHandle ? sqlite3_errmsg(FDBHandle) : nullptr;
  if (Own && *Own)
    Message += std::string(": ") + Own;
  throw ESQLiteException(Message, Result & 0xFF);
}

// Takes over Message, which SQLite allocated: it is copied and freed before anything can be thrown
// for the result code. A null Message is fine, as sqlite3_free ignores it.
void TSQLiteDB::CheckWithMessage(int Result, char *Message) {
  std::string Own = Message ? Message : "";
  sqlite3_free(Message);
  if (Result == SQLITE_OK || Result == SQLITE_ROW || Result == SQLITE_DONE)
    return;
  std::string Text = ResultCodeText(Result);
  if (!Own.empty())
    Text += ": " + Own;
  throw ESQLiteException(Text, Result & 0xFF);
}

int64_t TSQLiteDB::LastInsertRowId() {
  CheckAccess();
  return sqlite3_last_insert_rowid(FDBHandle);
}

int TSQLiteDB::RowsAffected() {
  CheckAccess();
  return sqlite3_changes(FDBHandle);
}

int TSQLiteDB::GetVersion() {
  FetchTable("PRAGMA user_version");
  // Cell 0 is the column name and cell 1 the value. The fetch replaces any table the caller still
  // had from FetchTable.
  return std::stoi(GetResultSet(1));
}

void TSQLiteDB::SetVersion(int Value) {
  ExecSQL("PRAGMA user_version = " + std::to_string(Value));
}

void TSQLiteDB::SetBusyTimeout(int TimeOutMs) {
  // How long SQLite keeps retrying on a locked database before it reports SQLITE_BUSY; zero or
  // less turns the waiting off.
  Check(sqlite3_busy_timeout(FDBHandle, TimeOutMs));
}

void TSQLiteDB::Vacuum() {
  // SQLite refuses VACUUM inside an open transaction.
  ExecSQL("VACUUM");
}

// Accepts several statements separated by semicolons; rows they return are dropped.
void TSQLiteDB::ExecSQL(const std::string &SQL) {
  CheckAccess();
  char *Message = nullptr;
  int Result = sqlite3_exec(FDBHandle, SQL.c_str(), nullptr, nullptr, &Message);
  CheckWithMessage(Result, Message);
}

void TSQLiteDB::FreeResultSet() {
  if (FResultSet)
    sqlite3_free_table(FResultSet);
  FResultSet = nullptr;
  // Zero counts make every index fail the range check in GetResultSet.
  FResultRows = FResultColumns = 0;
}

// Holds one result at a time: the former one is freed even if the new SQL fails.
void TSQLiteDB::FetchTable(const std::string &SQL) {
  CheckAccess();
  FreeResultSet();
  char *Message = nullptr;
  int Result = sqlite3_get_table(FDBHandle, SQL.c_str(), &FResultSet, &FResultRows, &FResultColumns,
                                 &Message);
  CheckWithMessage(Result, Message);
}

std::string TSQLiteDB::GetResultSet(int Index) const {
  assert(FResultSet && Index >= 0 && Index < (FResultRows + 1) * FResultColumns &&
         "General.SQLiteDB: result cell out of range");
  // Repeats the assertion for builds with NDEBUG. The names fill the first row, so with 2 columns
  // and 3 rows the valid cells are 0 to 7 and the data starts at 2. A NULL cell reads as an empty
  // string.
  if (!FResultSet || Index < 0 || Index >= (FResultRows + 1) * FResultColumns)
    throw ESQLiteException("Result cell " + std::to_string(Index) + " out of range");
  return FResultSet[Index] ? FResultSet[Index] : "";
}

void TSQLiteDB::OpenQuery(const std::string &SQL) {
  CheckAccess();
  assert(!FPrepStmt && "General.SQLiteDB: a statement is already open");
  if (FPrepStmt)
    throw ESQLiteException("A statement is already open");
  sqlite3_stmt *Statement = nullptr;
  // Compiles just the first statement in SQL; text after it is ignored. The local variable keeps
  // FPrepStmt null when the compilation fails.
  Check(sqlite3_prepare_v2(FDBHandle, SQL.c_str(), -1, &Statement, nullptr));
  FPrepStmt = Statement;
  int Count = sqlite3_column_count(FPrepStmt);
  FColumns.clear();
  for (int I = 0; I < Count; ++I) {
    const char *Name = sqlite3_column_name(FPrepStmt, I);
    // Copied, because SQLite's name pointers do not outlive the statement; ColumnIndexByName
    // searches these copies.
    FColumns.emplace_back(Name ? Name : "");
  }
}

// True means a row is ready for the GetField methods, false that the rows are used up. The
// statement is not reset at the end, so call Reset before binding new values.
bool TSQLiteDB::Next() {
  CheckAccess();
  assert(FPrepStmt && "General.SQLiteDB: no open statement");
  if (!FPrepStmt)
    return false;
  int Result = sqlite3_step(FPrepStmt);
  if (Result == SQLITE_ROW)
    return true;
  if (Result != SQLITE_DONE) {
    // The reset reports the same error; take the step's message first.
    std::string Message = ResultCodeText(Result) + ": " + sqlite3_errmsg(FDBHandle);
    sqlite3_reset(FPrepStmt);
    throw ESQLiteException(Message, Result & 0xFF);
  }
  return false;
}

// Runs the statement for its effect: one step, then a reset, so new values can be bound and Exec
// called again. A row it returns is discarded.
void TSQLiteDB::Exec() {
  CheckAccess();
  assert(FPrepStmt && "General.SQLiteDB: no open statement");
  int StepResult = sqlite3_step(FPrepStmt);
  // The reset after a failed step reports the same error; take the step's message first.
  if (StepResult != SQLITE_ROW && StepResult != SQLITE_DONE) {
    std::string Message = ResultCodeText(StepResult) + ": " + sqlite3_errmsg(FDBHandle);
    sqlite3_reset(FPrepStmt);
    throw ESQLiteException(Message, StepResult & 0xFF);
  }
  Check(sqlite3_reset(FPrepStmt));
}

// Bound values survive a reset, so a parameter that is not set again keeps its former value.
void TSQLiteDB::Reset() {
  CheckAccess();
  assert(FPrepStmt && "General.SQLiteDB: no open statement");
  Check(sqlite3_reset(FPrepStmt));
}

void TSQLiteDB::FreeQuery() {
  CheckAccess();
  sqlite3_stmt *Statement = FPrepStmt;
  // Cleared before the finalize, which repeats the error of a failed last step: even if Check
  // throws, no pointer to the dead statement remains. Without an open statement the call does
  // nothing.
  FPrepStmt = nullptr;
  FColumns.clear();
  if (Statement)
    Check(sqlite3_finalize(Statement));
}

// Parameters count from 1, columns from 0. With assertions off, an index out of range is rejected
// by SQLite's bind call, and Check raises the error.
int TSQLiteDB::ParamIndex(int Index) {
  CheckAccess();
  assert(FPrepStmt && "General.SQLiteDB: no open statement");
  if (!FPrepStmt)
    throw ESQLiteException("No open statement");
  assert(Index >= 1 && Index <= sqlite3_bind_parameter_count(FPrepStmt) &&
         "General.SQLiteDB: parameter index out of range");
  return Index;
}

// Adds the colon itself: "Id" finds ":Id", and the case must match. An unknown name gives 0, which
// is never a valid parameter index.
int TSQLiteDB::ParamIndexByName(const std::string &Name) {
  CheckAccess();
  assert(FPrepStmt && "General.SQLiteDB: no open statement");
  if (!FPrepStmt)
    throw ESQLiteException("No open statement");
  return sqlite3_bind_parameter_index(FPrepStmt, (":" + Name).c_str());
}

void TSQLiteDB::SetParamAsInt(int Index, int Value) {
  Check(sqlite3_bind_int(FPrepStmt, ParamIndex(Index), Value));
}

void TSQLiteDB::SetParamAsInt64(int Index, int64_t Value) {
  Check(sqlite3_bind_int64(FPrepStmt, ParamIndex(Index), Value));
}

void TSQLiteDB::SetParamAsDouble(int Index, double Value) {
  Check(sqlite3_bind_double(FPrepStmt, ParamIndex(Index), Value));
}

void TSQLiteDB::SetParamAsBool(int Index, bool Value) {
  SetParamAsInt(Index, Value ? 1 : 0);
}

void TSQLiteDB::SetParamAsString(int Index, const std::string &Value) {
  int Position = ParamIndex(Index);
  // With FNullEmptyStrings set, an empty string is stored as NULL. Otherwise length -1 makes
  // SQLite read up to the first zero byte, so binary data belongs in SetParamAsBlob.
  if (FNullEmptyStrings && Value.empty())
    Check(sqlite3_bind_null(FPrepStmt, Position));
  else
    Check(sqlite3_bind_text(FPrepStmt, Position, Value.c_str(), -1, SQLITE_TRANSIENT));
}

void TSQLiteDB::SetParamAsBlob(int Index, const std::string &Value) {
  // The explicit size keeps zero bytes, and an empty Value is stored as an empty blob, not as
  // NULL.
  Check(sqlite3_bind_blob64(FPrepStmt, ParamIndex(Index), Value.data(), Value.size(),
                            SQLITE_TRANSIENT));
}

void TSQLiteDB::SetParamAsDate(int Index, TDateTime Value) {
  // With FNullZeroDateTime set, a zero value is stored as NULL, which GetFieldAsDate reads back as
  // 0. The time and date-time variants do the same.
  if (FNullZeroDateTime && IsZeroDateTime(Value))
    return ParamSetNull(Index);
  int Position = ParamIndex(Index);
  // The formatted string is a temporary that is gone after this statement, hence SQLITE_TRANSIENT.
  Check(
      sqlite3_bind_text(FPrepStmt, Position, FormatDateText(Value).c_str(), -1, SQLITE_TRANSIENT));
}

void TSQLiteDB::SetParamAsTime(int Index, TDateTime Value) {
  if (FNullZeroDateTime && IsZeroDateTime(Value))
    return ParamSetNull(Index);
  int Position = ParamIndex(Index);
  Check(
      sqlite3_bind_text(FPrepStmt, Position, FormatTimeText(Value).c_str(), -1, SQLITE_TRANSIENT));
}

void TSQLiteDB::SetParamAsDateTime(int Index, TDateTime Value) {
  if (FNullZeroDateTime && IsZeroDateTime(Value))
    return ParamSetNull(Index);
  int Position = ParamIndex(Index);
  Check(sqlite3_bind_text(FPrepStmt, Position, FormatDateTimeText(Value).c_str(), -1,
                          SQLITE_TRANSIENT));
}

void TSQLiteDB::ParamSetNull(int Index) {
  Check(sqlite3_bind_null(FPrepStmt, ParamIndex(Index)));
}

void TSQLiteDB::SetParamByNameAsInt(const std::string &Name, int Value) {
  SetParamAsInt(ParamIndexByName(Name), Value);
}
void TSQLiteDB::SetParamByNameAsInt64(const std::string &Name, int64_t Value) {
  SetParamAsInt64(ParamIndexByName(Name), Value);
}
void TSQLiteDB::SetParamByNameAsDouble(const std::string &Name, double Value) {
  SetParamAsDouble(ParamIndexByName(Name), Value);
}
void TSQLiteDB::SetParamByNameAsBool(const std::string &Name, bool Value) {
  SetParamAsBool(ParamIndexByName(Name), Value);
}
void TSQLiteDB::SetParamByNameAsString(const std::string &Name, const std::string &Value) {
  SetParamAsString(ParamIndexByName(Name), Value);
}
void TSQLiteDB::SetParamByNameAsBlob(const std::string &Name, const std::string &Value) {
  SetParamAsBlob(ParamIndexByName(Name), Value);
}
void TSQLiteDB::SetParamByNameAsDate(const std::string &Name, TDateTime Value) {
  SetParamAsDate(ParamIndexByName(Name), Value);
}
void TSQLiteDB::SetParamByNameAsTime(const std::string &Name, TDateTime Value) {
  SetParamAsTime(ParamIndexByName(Name), Value);
}
void TSQLiteDB::SetParamByNameAsDateTime(const std::string &Name, TDateTime Value) {
  SetParamAsDateTime(ParamIndexByName(Name), Value);
}
void TSQLiteDB::ParamByNameSetNull(const std::string &Name) {
  ParamSetNull(ParamIndexByName(Name));
}

// Checks that a statement is open and passes Index through, so the getters can call it inside
// their SQLite call. A -1 from ColumnIndexByName trips the range assertion.
int TSQLiteDB::ColumnIndex(int Index) {
  CheckAccess();
  assert(FPrepStmt && "General.SQLiteDB: no open statement");
  if (!FPrepStmt)
    throw ESQLiteException("No open statement");
  assert(Index >= 0 && Index < sqlite3_column_count(FPrepStmt) &&
         "General.SQLiteDB: column index out of range");
  return Index;
}

int TSQLiteDB::ColumnIndexByName(const std::string &Name) {
  // Callers mostly spell the name as the schema does; the exact match is cheaper.
  for (size_t I = 0; I < FColumns.size(); ++I)
    if (FColumns[I] == Name)
      return static_cast<int>(I);
  // Runs only when no exact match exists. With columns "id" and "ID", the name "ID" gives 1, while
  // "Id" gives 0, the first match regardless of case.
  for (size_t I = 0; I < FColumns.size(); ++I)
    if (strcasecmp(FColumns[I].c_str(), Name.c_str()) == 0)
      return static_cast<int>(I);
  return -1;
}

int TSQLiteDB::GetFieldAsInt(int Index) {
  // SQLite converts as needed: NULL reads as 0, so ask GetFieldIsNull where the difference
  // matters.
  return sqlite3_column_int(FPrepStmt, ColumnIndex(Index));
}

int64_t TSQLiteDB::GetFieldAsInt64(int Index) {
  return sqlite3_column_int64(FPrepStmt, ColumnIndex(Index));
}

double TSQLiteDB::GetFieldAsDouble(int Index) {
  return sqlite3_column_double(FPrepStmt, ColumnIndex(Index));
}

bool TSQLiteDB::GetFieldAsBool(int Index) {
  return GetFieldAsInt(Index) != 0;
}

std::string TSQLiteDB::GetFieldAsString(int Index) {
  return std::string(FieldText(Index));
}

std::string TSQLiteDB::GetFieldAsBlob(int Index) {
  return std::string(GetFieldAsBlobView(Index));
}

// The view points into SQLite's memory and is valid only until the statement is stepped, reset or
// freed, or the column is read as another type. GetFieldAsBlob returns a copy that lasts. NULL and
// an empty blob both give an empty view.
std::string_view TSQLiteDB::GetFieldAsBlobView(int Index) {
  const int Column = ColumnIndex(Index);
  auto Bytes = static_cast<const char *>(sqlite3_column_blob(FPrepStmt, Column));
  return Bytes
             ? std::string_view(Bytes, static_cast<size_t>(sqlite3_column_bytes(FPrepStmt, Column)))
             : std::string_view();
}

bool TSQLiteDB::GetFieldIsNull(int Index) {
  // The type is defined only before a conversion of the column, so the date and time getters ask
  // this before they fetch the text.
  return sqlite3_column_type(FPrepStmt, ColumnIndex(Index)) == SQLITE_NULL;
}

// Same lifetime as the blob view. The text is fetched before its length, since fetching may
// convert the value and change the byte count.
std::string_view TSQLiteDB::FieldText(int Index) {
  auto Text = reinterpret_cast<const char *>(sqlite3_column_text(FPrepStmt, ColumnIndex(Index)));
  return Text ? std::string_view(Text, static_cast<size_t>(sqlite3_column_bytes(FPrepStmt, Index)))
              : std::string_view();
}

TDateTime TSQLiteDB::GetFieldAsDate(int Index) {
  if (GetFieldIsNull(Index))
    return 0;
  return DateOf(ParseDateTimeText(FieldText(Index)));
}

TDateTime TSQLiteDB::GetFieldAsTime(int Index) {
  if (GetFieldIsNull(Index))
    return 0;
  return TimeOf(ParseTimeText(FieldText(Index)));
}

TDateTime TSQLiteDB::GetFieldAsDateTime(int Index) {
  if (GetFieldIsNull(Index))
    return 0;
  return ParseDateTimeText(FieldText(Index));
}

int TSQLiteDB::GetFieldByNameAsInt(const std::string &Name) {
  return GetFieldAsInt(ColumnIndexByName(Name));
}
int64_t TSQLiteDB::GetFieldByNameAsInt64(const std::string &Name) {
  return GetFieldAsInt64(ColumnIndexByName(Name));
}
bool TSQLiteDB::GetFieldByNameAsBool(const std::string &Name) {
  return GetFieldAsBool(ColumnIndexByName(Name));
}
std::string TSQLiteDB::GetFieldByNameAsString(const std::string &Name) {
  return GetFieldAsString(ColumnIndexByName(Name));
}
double TSQLiteDB::GetFieldByNameAsDouble(const std::string &Name) {
  return GetFieldAsDouble(ColumnIndexByName(Name));
}
TDateTime TSQLiteDB::GetFieldByNameAsDate(const std::string &Name) {
  return GetFieldAsDate(ColumnIndexByName(Name));
}
TDateTime TSQLiteDB::GetFieldByNameAsTime(const std::string &Name) {
  return GetFieldAsTime(ColumnIndexByName(Name));
}
TDateTime TSQLiteDB::GetFieldByNameAsDateTime(const std::string &Name) {
  return GetFieldAsDateTime(ColumnIndexByName(Name));
}
bool TSQLiteDB::GetFieldByNameIsNull(const std::string &Name) {
  return GetFieldIsNull(ColumnIndexByName(Name));
}

void TSQLiteDBEx::Lock() {
  FCriticalSection.lock();
  // Changed only while the mutex is held. Nested locks of one thread raise the count to 2 and
  // more, and just the first records the owner.
  if (++FLockCount == 1)
    FOwner = std::this_thread::get_id();
}

void TSQLiteDBEx::Unlock() {
  // An Unlock without a Lock must not release a mutex this thread does not hold;
  // the negative count is reported at the next access instead.
  if (FLockCount <= 0) {
    --FLockCount;
    return;
  }
  // The owner is cleared before the mutex is released; afterwards another thread could already
  // have entered its own id.
  if (--FLockCount == 0)
    FOwner = std::thread::id();
  FCriticalSection.unlock();
}

// A negative count, left by a surplus Unlock, is reported whichever thread asks. Otherwise some
// thread must hold the lock, and it must be the calling one.
void TSQLiteDBEx::CheckAccess() {
  if (FLockCount < 0)
    throw ESQLiteException("Database locking is not balanced");
  if (FLockCount == 0 || FOwner != std::this_thread::get_id())
    throw ESQLiteException("Database access requires locking");
}

// If OpenQuery throws, the destructor does not run, so nothing is freed that was never opened.
// OpenQuery refuses a second statement, so one query must end before the next starts on the same
// database.
TSQLiteQuery::TSQLiteQuery(TSQLiteDB &DB, const std::string &SQL) : FDB(DB) {
  FDB.OpenQuery(SQL);
}

// FreeQuery passes CheckAccess, so with a locking database the query must be destroyed before the
// lock is given up.
TSQLiteQuery::~TSQLiteQuery() {
  if (!FOpen)
    return;
  try {
    FDB.FreeQuery();
  } catch (const ESQLiteException &) {
    // The statement is finalized anyway; its error already reached the caller through
    // the step that failed.
  }
}

void TSQLiteQuery::Free() {
  // Set first, so the destructor does not free again when FreeQuery throws. Unlike the destructor,
  // this lets the error reach the caller.
  FOpen = false;
  FDB.FreeQuery();
}
