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
  Database = new TDatabase(FDir);
  Logger = new TLogger();
  Logger->SetJournalStore(std::make_unique<TDatabaseJournal>(*Database));
}

TTempJournal::~TTempJournal() {
  FreeAndNil(Logger);
  FreeAndNil(Database);
  std::error_code Error;
  std::filesystem::remove_all(FDir, Error);
}

std::vector<TTempJournal::TEntry> TTempJournal::Entries() {
  Logger->Flush();
  std::vector<TEntry> Result;
  TLockGuard Lock(*Database);
  TSQLiteQuery Query(*Database, "SELECT MESSAGE_TEXT, MESSAGE_TYPE FROM EVENT ORDER BY ID");
  while (Database->Next())
    Result.push_back({Database->GetFieldAsString(0), Database->GetFieldAsInt(1)});
  return Result;
}
