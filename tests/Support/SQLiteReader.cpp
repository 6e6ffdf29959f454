// TSQLiteReader (TestSupport.h): plain SQLite, apart from the agent's own database layer.

#include "TestSupport.h"

#include <sqlite3.h>

#include <stdexcept>

TSQLiteReader::TSQLiteReader(const std::string &Path) {
  if (sqlite3_open_v2(Path.c_str(), &FDb, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the error text and has to be closed
    // here, since the destructor does not run when a constructor throws.
    std::string Message = FDb ? sqlite3_errmsg(FDb) : "out of memory";
    sqlite3_close(FDb);
    FDb = nullptr;
    throw std::runtime_error("Cannot open " + Path + ": " + Message);
  }
  // Makes a query retry for up to 5000 ms while another connection holds a lock, instead of
  // failing at once.
  sqlite3_busy_timeout(FDb, 5000);
}

TSQLiteReader::~TSQLiteReader() {
  sqlite3_close(FDb);
}

std::vector<std::vector<std::string>> TSQLiteReader::Rows(const std::string &SQL) {
  sqlite3_stmt *Statement = nullptr;
  if (sqlite3_prepare_v2(FDb, SQL.c_str(), -1, &Statement, nullptr) != SQLITE_OK)
    throw std::runtime_error(SQL + ": " + sqlite3_errmsg(FDb));
  std::vector<std::vector<std::string>> Result;
  int Step;
  while ((Step = sqlite3_step(Statement)) == SQLITE_ROW) {
    std::vector<std::string> Row;
    for (int I = 0; I < sqlite3_column_count(Statement); ++I) {
      auto Text = reinterpret_cast<const char *>(sqlite3_column_text(Statement, I));
      // SQL NULL comes back as a null pointer and becomes an empty string, so callers cannot tell
      // the two apart.
      Row.emplace_back(Text ? Text : "");
    }
    Result.push_back(std::move(Row));
  }
  // Copied before sqlite3_finalize, because later calls on the connection may replace the message.
  std::string Message = sqlite3_errmsg(FDb);
  sqlite3_finalize(Statement);
  if (Step != SQLITE_DONE)
    throw std::runtime_error(SQL + ": " + Message);
  return Result;
}

std::string TSQLiteReader::Value(const std::string &SQL) {
  auto Result = Rows(SQL);
  return Result.empty() || Result[0].empty() ? std::string() : Result[0][0];
}
