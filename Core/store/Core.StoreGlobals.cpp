/*
 * Holds the agent's process-wide store pointers and binds the store units to them through
 * constructors and functions that take no database. The pointers start null and are read at each
 * call: only AgentJournal accepts a null Database, so the rest may run only once TMainClass has
 * set what they use.
 */
#include "Core.StoreGlobals.h"

#include "Core.DB.h"
#include "Core.DataBudget.h"
#include "Core.Journal.h"
#include "Core.Logger.h"
#include "Core.PendingWrites.h"
#include "Core.Settings.h"
#include "Core.Writer.h"

TDatabase *Database = nullptr;
TDatabaseWriter *DatabaseWriter = nullptr;
// The lambdas read the pointers when called, so this object can be built before main, while both
// are still null.
TPendingWrites PendingWrites([] { return Database; }, [] { return DatabaseWriter; });
TSettings *Settings = nullptr;

namespace {

std::unique_ptr<TJournalStore> AgentJournal() {
  if (!Database)
    return nullptr;
  return std::make_unique<TDatabaseJournal>(*Database);
}

// Before main: a logger made by a unit that installs no store finds this one.
const bool JournalSourceSet = [] {
  TLogger::SetDefaultJournalStore(AgentJournal);
  return true;
}();

} // namespace

TDatabaseWriter::TDatabaseWriter() : TDatabaseWriter(*Database) {}

TSettings::TSettings() : TSettings(*Database) {}

TMonthUsage AgentMonthUsage() {
  return CurrentMonthUsage(*Database);
}

std::string AgentDataBudgetRefusal() {
  return Settings->SpeedTestRefusal();
}

bool AgentInQuietHours() {
  return Settings->InQuietHours(Now());
}

void SaveSpeedTestBytes(const TRunBytes &Bytes) {
  SaveSpeedTestBytes(PendingWrites, *Database, Bytes);
}
