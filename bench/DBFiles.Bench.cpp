// A lost database, for a database of a year at the default settings (six targets, a
// speed test every 30 minutes, a full journal):
//   check:     cost of the once-a-minute check that Vantor.DB is the file opened;
//   save:      time to copy the lost file to a recovery file at the stop (VACUUM INTO),
//              which must end well within the 10 s the agent has to stop after a fatal error;
//   read back: time at the next start to add the recovery file to an empty database (the
//              folder was removed) and to one that has every row already (a backup of
//              the same day put in place).
// Exit status 1 when a target is missed: the check over 50 us, the copy over 5 s, or a
// read-back over 10 s.
//
// Usage: bench_DBFiles

#include "Core.DB.h"
#include "Core.DBFiles.h"
#include "Core.Logger.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

using namespace std::chrono;

namespace {

namespace fs = std::filesystem;

constexpr int Hours = 365 * 24;
constexpr int Targets = 6;
constexpr int JournalRows = TLogger::MaxJournalRows;

double MsSince(steady_clock::time_point Start) {
  return duration<double, std::milli>(steady_clock::now() - Start).count();
}

std::string MakeTempDir() {
  std::string Pattern = (fs::temp_directory_path() / "vtr-bench-dbfiles-XXXXXX").string();
  if (!::mkdtemp(Pattern.data())) {
    std::perror("mkdtemp");
    std::exit(2);
  }
  return Pattern;
}

// Every hour of the year: its UPTIME row, each target's LATENCY row with a histogram
// of the size a real hour has, two speed tests; a downtime every other day; a full journal.
void FillYear(TDatabase &Db) {
  TLockGuard<TSQLiteDBEx> Guard(Db);
  std::mt19937 Random(7);
  RunInTransaction(Db, [&] {
    TSQLiteQuery Uptime(Db, "INSERT INTO UPTIME VALUES (date('2026-01-01', '+' || (:H / 24) || "
                            "' days'), :H % 24, 12, 4000, 360, 300, 2)");
    for (int Hour = 0; Hour < Hours; ++Hour) {
      Db.SetParamByNameAsInt("H", Hour);
      Db.Exec();
    }
    Uptime.Free();
    TSQLiteQuery Latency(Db, "INSERT INTO LATENCY VALUES (date('2026-01-01', '+' || (:H / 24) || "
                             "' days'), :H % 24, :TARGET, 4, 358, 2, :HISTOGRAM)");
    std::string Histogram(240, '\0');
    for (int Hour = 0; Hour < Hours; ++Hour)
      for (int Target = 0; Target < Targets; ++Target) {
        for (char &Byte : Histogram)
          Byte = static_cast<char>(Random() & 0x0F);
        Db.SetParamByNameAsInt("H", Hour);
        Db.SetParamByNameAsString("TARGET", "192.0.2." + std::to_string(Target + 1));
        Db.SetParamByNameAsBlob("HISTOGRAM", Histogram);
        Db.Exec();
      }
    Latency.Free();
    Db.ExecSQL("WITH RECURSIVE N(I) AS (SELECT 0 UNION ALL SELECT I + 1 FROM N WHERE I < " +
               std::to_string(Hours * 2 - 1) +
               ") INSERT INTO SPEED SELECT datetime('2026-01-01', '+' || (I * 30) || ' minutes'), "
               "11000000, 2500000, 12000000, 2800000 FROM N");
    Db.ExecSQL("WITH RECURSIVE N(I) AS (SELECT 0 UNION ALL SELECT I + 1 FROM N WHERE I < 182) "
               "INSERT INTO DOWNTIME SELECT date('2026-01-01', '+' || (I * 2) || ' days'), "
               "'03:00:00', 45 FROM N");
    Db.ExecSQL("WITH RECURSIVE N(I) AS (SELECT 1 UNION ALL SELECT I + 1 FROM N WHERE I < " +
               std::to_string(JournalRows) +
               ") INSERT INTO EVENT (MESSAGE_TEXT, MESSAGE_TIME, MESSAGE_TYPE) SELECT "
               "'Speed test failed: the server answered 503 (entry ' || I || ')', "
               "datetime('2026-01-01', '+' || (I * 5) || ' minutes'), 1 FROM N");
  });
}

struct TFigure {
  const char *Name;
  double Value;
  const char *Unit;
  double Limit;
};

} // namespace

int main() {
  const std::string Root = MakeTempDir();
  const std::string LostDir = Root + "/lost", EmptyDir = Root + "/empty", FullDir = Root + "/full";
  std::vector<TFigure> Figures;
  std::string Saved;
  {
    TDatabase Db(LostDir);
    FillYear(Db);
    {
      TLockGuard<TSQLiteDBEx> Guard(Db);
      Db.ExecSQL("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    Figures.push_back(
        {"database of a year", static_cast<double>(fs::file_size(Db.FileName())) / 1e6, "MB", 0});
    constexpr int Checks = 10000;
    auto Start = steady_clock::now();
    size_t Lost = 0;
    for (int I = 0; I < Checks; ++I)
      Lost += Db.LostReason().size();
    Figures.push_back({"check of the file", MsSince(Start) * 1000 / Checks, "us", 50});
    if (Lost != 0)
      std::fprintf(stderr, "the file seemed lost\n");
    TLockGuard<TSQLiteDBEx> Guard(Db);
    Start = steady_clock::now();
    Saved = DBFiles::SaveRecovery(Db, Db.FileName(), Now());
    Figures.push_back({"copy at the stop (VACUUM INTO)", MsSince(Start), "ms", 5000});
    // A second copy of the same rows, for the second read-back.
    DBFiles::SaveRecovery(Db, FullDir + "/Vantor.DB", Now());
    Figures.push_back({"recovery file", static_cast<double>(fs::file_size(Saved)) / 1e6, "MB", 0});
  }
  fs::create_directories(EmptyDir);
  fs::rename(Saved, EmptyDir + "/" + fs::path(Saved).filename().string());
  std::vector<DBFiles::TNote> Notes;
  auto Start = steady_clock::now();
  { OpenAgentDatabase(EmptyDir, Notes); }
  Figures.push_back({"read back into an empty database", MsSince(Start), "ms", 10000});
  // The second copy into the database that now has all its rows.
  for (const auto &Entry : fs::directory_iterator(FullDir))
    if (DBFiles::IsRecoveryFileName(Entry.path().filename().string()))
      fs::rename(Entry.path(), EmptyDir + "/" + Entry.path().filename().string());
  Start = steady_clock::now();
  { OpenAgentDatabase(EmptyDir, Notes); }
  Figures.push_back({"read back into a database that has every row", MsSince(Start), "ms", 10000});
  bool Missed = false;
  std::printf("%-48s %12s\n", "lost database, a year of data", "value");
  for (const TFigure &Figure : Figures) {
    const bool Over = Figure.Limit > 0 && Figure.Value > Figure.Limit;
    Missed = Missed || Over;
    std::printf("%-48s %9.2f %-3s%s\n", Figure.Name, Figure.Value, Figure.Unit,
                Over ? "  MISSED" : "");
  }
  std::error_code Error;
  fs::remove_all(Root, Error);
  return Missed ? 1 : 0;
}
