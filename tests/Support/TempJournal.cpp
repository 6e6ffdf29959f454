/*
 * Gives Logger a journal in a new temporary database, so that tests can read back what was logged.
 * Entries() flushes before it queries, so that pending messages are included.
 */
#include "TempJournal.h"

#include "Core.DB.h"
#include "Core.Journal.h"
#include "Core.Logger.h"
#include "Core.Types.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

TTempJournal::TTempJournal() {
  std::string Pattern = (std::filesystem::temp_directory_path() / "vtr-journal-XXXXXX").string();
  if (!::mkdtemp(Pattern.data()))
    throw std::runtime_error("mkdtemp failed");
  FDir = Pattern;
  FDb = std::make_unique<TDatabase>(FDir);
  Logger = new TLogger();
  Logger->SetJournalStore(std::make_unique<TDatabaseJournal>(*FDb));
}

TTempJournal::~TTempJournal() {
  // The logger's journal store refers to *FDb, so the logger goes first, then the database, then
  // its folder.
  FreeAndNil(Logger);
  FDb.reset();
  std::error_code Error;
  std::filesystem::remove_all(FDir, Error);
}

std::vector<TTempJournal::TEntry> TTempJournal::Entries() {
  Logger->Flush();
  std::vector<TEntry> Result;
  TLockGuard Lock(*FDb);
  TSQLiteQuery Query(*FDb, "SELECT MESSAGE_TEXT, MESSAGE_TYPE FROM EVENT ORDER BY ID");
  while (FDb->Next())
    Result.push_back({FDb->GetFieldAsString(0), FDb->GetFieldAsInt(1)});
  return Result;
}
