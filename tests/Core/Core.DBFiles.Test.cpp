// The database's files: links refused, modes tightened, a lost file told from the one
// opened, a malformed database moved aside, and recovery files written and read back.

#include "Core.DB.h"
#include "Core.DBFiles.h"
#include "Core.Types.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

namespace {

namespace fs = std::filesystem;

// Test builds wait 150 ms, not 3 s, for a database locked by another connection.
const bool ShortBudgetsDBFiles = ShortBudgetsForTestsOf(__FILE__);

std::string RunSqlite3(const std::string &Path, const std::string &Command) {
  std::string Output;
  EXPECT_EQ(RunProgram({"sqlite3", Path, Command}, &Output), 0) << Output;
  return Output;
}

// Binary mode keeps every byte, so damaged files can be compared exactly. A file that cannot be
// opened gives an empty string.
std::string FileText(const std::string &Path) {
  std::ifstream File(Path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(File), std::istreambuf_iterator<char>());
}

// lstat reports on a link itself, not on its target. The mask keeps the setuid, setgid and sticky
// bits, so a result of 0600 also means that none of them is set.
unsigned ModeOf(const std::string &Path) {
  struct stat Info;
  EXPECT_EQ(::lstat(Path.c_str(), &Info), 0) << Path;
  return Info.st_mode & 07777;
}

std::vector<std::string> NamesIn(const std::string &Dir) {
  std::vector<std::string> Names;
  for (const auto &Entry : fs::directory_iterator(Dir))
    Names.push_back(Entry.path().filename().string());
  // A directory is listed in no particular order; sorting lets the tests compare with a fixed
  // list.
  std::sort(Names.begin(), Names.end());
  return Names;
}

// One line per note, the syslog priority first, so a single comparison covers the number, order,
// priority and text of the notes. No notes give an empty string.
std::string NotesText(const std::vector<DBFiles::TNote> &Notes) {
  std::string Text;
  for (const DBFiles::TNote &Note : Notes)
    Text += std::to_string(Note.Priority) + " " + Note.Text + "\n";
  return Text;
}

// 2026-12-19 16:30:05 local time.
TDateTime StampTime() {
  // A fixed time makes the file name predictable: the stamp becomes 20261219-163005.
  return EncodeDateTime({2026, 12, 19, 16, 30, 5});
}

// Returns the path of the file written. One test calls this while it already holds the lock of Db,
// so the lock has to be one that the same thread can take twice.
std::string SaveRecoveryOf(TDatabase &Db) {
  TLockGuard<TSQLiteDBEx> Guard(Db);
  return DBFiles::SaveRecovery(Db, Db.FileName(), StampTime());
}

} // namespace

// A stamp may be followed by a number, as a second file of the same second has, but by nothing
// else. SQLite's own -wal and -journal files and a file set aside as .unreadable must not be taken
// for recovery files.
TEST(DatabaseFiles, OnlyStampedRecoveryFilesAreReadBack) {
  const struct {
    const char *Name;
    bool Read;
  } Cases[] = {
      {"Vantor.DB.recovery-20261219-163005", true},
      {"Vantor.DB.recovery-20261219-163005-2", true},
      {"Vantor.DB.recovery-20261219-163005-wal", false},
      {"Vantor.DB.recovery-20261219-163005-journal", false},
      {"Vantor.DB.recovery-20261219-163005.unreadable", false},
      {"Vantor.DB.recovery-", false},
      {"Vantor.DB", false},
      {"Vantor.DB.corrupt-20261219-163005", false},
  };
  for (const auto &Case : Cases)
    EXPECT_EQ(DBFiles::IsRecoveryFileName(Case.Name), Case.Read) << Case.Name;
}

TEST(DatabaseFiles, ALinkAsTheDatabaseOrBesideItIsRefusedAndNotFollowed) {
  // SQLite finds the -wal and -shm files by name beside the database, so a link under one of those
  // names would lead it out of the folder just as a linked database would.
  for (const char *Name : {"Vantor.DB", "Vantor.DB-wal", "Vantor.DB-shm"}) {
    TTempDir Dir;
    const std::string Data = Dir.File("data");
    fs::create_directories(Data);
    // Dangling: following it would create the file it names.
    const std::string Target = Dir.File("elsewhere");
    ASSERT_EQ(::symlink(Target.c_str(), (Data + "/" + Name).c_str()), 0);
    EXPECT_EQ(ErrorOf([&] { TDatabase Db(Data); }),
              Data + "/" + Name +
                  " is a symbolic link; the agent does not follow links in its data folder. "
                  "Remove the link and start the agent again")
        << Name;
    // symlink_status does not follow a link at the target either, so this holds only if nothing at
    // all was created there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(Target))) << Name;
  }
}

// Only links inside the data folder are refused. The folder itself may be reached through one, and
// FileName then gives the resolved path.
TEST(DatabaseFiles, AFolderReachedThroughALinkHoldsTheDatabase) {
  TTempDir Dir;
  fs::create_directories(Dir.File("real"));
  fs::create_directory_symlink(Dir.File("real"), Dir.File("link"));
  {
    TDatabase Db(Dir.File("link"));
    EXPECT_EQ(Db.FileName(), fs::canonical(Dir.File("real")).string() + "/Vantor.DB");
  }
  EXPECT_EQ(RunSqlite3(Dir.File("real/Vantor.DB"), "PRAGMA user_version"), "1\n");
}

TEST(DatabaseFiles, FilesOpenToOthersAreRestrictedTo0600WithAWarning) {
  TTempDir Dir;
  { TDatabase Db(Dir.Path()); }
  const std::string Path = Dir.File("Vantor.DB");
  ASSERT_EQ(::chmod(Path.c_str(), 0644), 0);
  // An empty WAL, as a crash can leave one; SQLite takes it as no WAL.
  Dir.WriteFile("Vantor.DB-wal", "");
  ASSERT_EQ(::chmod(Dir.File("Vantor.DB-wal").c_str(), 0640), 0);
  std::vector<DBFiles::TNote> Notes;
  {
    // The modes are read while Db is open, because SQLite can delete the WAL when the last
    // connection closes.
    auto Db = OpenAgentDatabase(Dir.Path(), Notes);
    EXPECT_EQ(ModeOf(Path), 0600u);
    EXPECT_EQ(ModeOf(Path + "-wal"), 0600u);
  }
  const std::string Real = fs::canonical(Dir.Path()).string();
  // The database comes first and its WAL second, each with the mode it had before the change.
  EXPECT_EQ(NotesText(Notes),
            std::to_string(LOG_WARNING) + " " + Real +
                "/Vantor.DB had mode 0644, open to other users; it is now 0600, since the "
                "database holds the console password's hash\n" +
                std::to_string(LOG_WARNING) + " " + Real +
                "/Vantor.DB-wal had mode 0640, open to other users; it is now 0600, since the "
                "database holds the console password's hash\n");
  // Tight files are left alone.
  Notes.clear();
  // The returned database is dropped at once, so this is a complete open and close.
  OpenAgentDatabase(Dir.Path(), Notes);
  EXPECT_EQ(NotesText(Notes), "");
}

TEST(DatabaseFiles, ARemovedOrReplacedFileIsToldFromTheOneOpened) {
  const struct {
    const char *Name;
    // Runs while the database is open, so the open file lives on even when its name is gone or
    // points to another file.
    std::function<void(const std::string &Data)> Change;
    const char *Reason; // after the folder's path
  } Cases[] = {
      {"untouched", [](const std::string &) {}, ""},
      {"file removed", [](const std::string &Data) { fs::remove(Data + "/Vantor.DB"); },
       "/Vantor.DB was removed while the agent ran"},
      {"folder removed", [](const std::string &Data) { fs::remove_all(Data); },
       " was removed while the agent ran"},
      {"file replaced",
       [](const std::string &Data) {
         // The replacement is a valid database, so it cannot be told apart by failing to open; it
         // is simply not the file that was opened.
         RunSqlite3(Data + "/other.db", "CREATE TABLE X (Y)");
         fs::rename(Data + "/other.db", Data + "/Vantor.DB");
       },
       "/Vantor.DB was replaced by another file while the agent ran"},
  };
  for (const auto &Case : Cases) {
    TTempDir Dir;
    // The messages name the resolved path, and the temporary folder may itself lie behind a link.
    const std::string Data = fs::canonical(Dir.Path()).string() + "/data";
    TDatabase Db(Data);
    Case.Change(Data);
    const std::string Reason = Db.LostReason();
    if (*Case.Reason == 0) {
      EXPECT_EQ(Reason, "") << Case.Name;
      continue;
    }
    // Without its folder the file is missing too, so this case checks that the folder is the one
    // reported.
    const std::string Start = std::string(Case.Name) == "folder removed"
                                  ? "The data folder " + Data
                                  : "The database file " + Data;
    EXPECT_EQ(Reason, Start + Case.Reason) << Case.Name;
  }
}

TEST(DatabaseFiles, AMalformedDatabaseIsMovedAsideWithItsWalAndANewOneStarted) {
  const struct {
    const char *Name;
    std::function<void(const std::string &Path)> Damage;
    const char *Error;
  } Cases[] = {
      {"not a database",
       [](const std::string &Path) { std::ofstream(Path) << std::string(4096, 'x'); },
       "Unknown DB error (26): file is not a database"},
      {"damaged first page",
       [](const std::string &Path) {
         // A real database comes first, so that its 100-byte file header stays intact and SQLite
         // gets past it before it meets the damage.
         RunSqlite3(Path, "CREATE TABLE A (X); INSERT INTO A VALUES (1)");
         std::fstream File(Path, std::ios::in | std::ios::out | std::ios::binary);
         // 0xFF is no valid page type, so reading the schema fails as malformed. The first case
         // fails earlier, at the header, which is why the two errors differ.
         File.seekp(100); // the b-tree page header of the schema
         File.put(static_cast<char>(0xFF));
       },
       "The database disk image is malformed: database disk image is malformed"},
  };
  for (const auto &Case : Cases) {
    TTempDir Dir;
    const std::string Real = fs::canonical(Dir.Path()).string();
    const std::string Path = Real + "/Vantor.DB";
    Case.Damage(Path);
    const std::string Damaged = FileText(Path);
    Dir.WriteFile("Vantor.DB-wal", "");
    // Tight already, so that the move is the one thing to tell.
    ASSERT_EQ(::chmod(Path.c_str(), 0600), 0);
    ASSERT_EQ(::chmod((Path + "-wal").c_str(), 0600), 0);
    std::vector<DBFiles::TNote> Notes;
    // ErrorOf gives "(no exception)" when nothing was thrown. The INSERT shows that the new
    // database has its tables and can be written.
    ASSERT_EQ(ErrorOf([&] {
                auto Db = OpenAgentDatabase(Real, Notes);
                TLockGuard<TSQLiteDBEx> Guard(*Db);
                Db->ExecSQL("INSERT INTO CONFIG VALUES ('new', 1)");
              }),
              "(no exception)")
        << Case.Name;
    const std::string Moved = Real + "/Vantor.DB.corrupt-";
    ASSERT_EQ(Notes.size(), 1u) << Case.Name;
    EXPECT_EQ(Notes[0].Priority, LOG_ERR);
    EXPECT_EQ(Notes[0].Text.substr(0, Notes[0].Text.find(Moved)),
              "The database " + Path + " cannot be read (" + Case.Error + "); it was moved to ")
        << Case.Name;
    // The new name contains the time of the move, so it is cut out of the note. With a Real of 6
    // characters and Moved found at position p, the name starts at p + 7, after the slash, and
    // ends before " and a new one started".
    const std::string MovedName = Notes[0].Text.substr(
        Notes[0].Text.find(Moved) + Real.size() + 1,
        Notes[0].Text.find(" and a new one started") - Notes[0].Text.find(Moved) - Real.size() - 1);
    // The WAL has to move under the matching name: left behind, it would lie beside the new
    // database as if it belonged to it.
    EXPECT_EQ(NamesIn(Real), (std::vector<std::string>{"Vantor.DB", MovedName, MovedName + "-wal"}))
        << Case.Name;
    EXPECT_EQ(FileText(Real + "/" + MovedName), Damaged) << Case.Name;
    EXPECT_EQ(RunSqlite3(Path, "SELECT PARAM_NAME FROM CONFIG"), "new\n") << Case.Name;
  }
}

TEST(DatabaseFiles, ARecoveryFileAddsWhatTheDatabaseLacksAndKeepsWhatItHas) {
  TTempDir Lost, Current;
  // These rows go into both databases. They must be neither doubled nor counted when the recovery
  // file is read back.
  const std::string Rows =
      "INSERT INTO EVENT (MESSAGE_TEXT, MESSAGE_TIME, MESSAGE_TYPE) VALUES "
      "('Vantor has started', '2026-12-19 16:00:00', 2);"
      "INSERT INTO UPTIME (DAY, HOUR, BEST_PING, PING_TOTAL, PING_COUNT, DIFF_TOTAL) VALUES "
      "('2026-12-19', 15, 1, 60, 60, 0);";
  std::string Saved;
  {
    TDatabase Db(Lost.Path());
    TLockGuard<TSQLiteDBEx> Guard(Db);
    // Five rows that only the lost database gets. The key access.password also exists in the
    // current one with another value, so four of the five can be added.
    Db.ExecSQL(Rows +
               "INSERT INTO EVENT (MESSAGE_TEXT, MESSAGE_TIME, MESSAGE_TYPE) VALUES "
               "('The data folder was removed', '2026-12-19 16:30:00', 0);"
               "INSERT INTO UPTIME (DAY, HOUR, BEST_PING, PING_TOTAL, PING_COUNT, DIFF_TOTAL) "
               "VALUES ('2026-12-19', 16, 2, 60, 30, 0);"
               "INSERT INTO CONFIG VALUES ('access.password', 'lost hash');"
               "INSERT INTO CONFIG VALUES ('uptime.interval', 5);"
               "INSERT INTO DOWNTIME VALUES ('2026-12-19', '16:20:00', 40)");
    Saved = SaveRecoveryOf(Db);
    // The same stamp again must not overwrite the first file, so the second gets a number.
    EXPECT_EQ(SaveRecoveryOf(Db), Saved + "-2");
  }
  EXPECT_EQ(fs::path(Saved).filename().string(), "Vantor.DB.recovery-20261219-163005");
  EXPECT_EQ(ModeOf(Saved), 0600u);
  // Only one recovery file is to be read back, so that the count in the note is that of a single
  // file.
  fs::remove(Saved + "-2");
  {
    TDatabase Db(Current.Path());
    TLockGuard<TSQLiteDBEx> Guard(Db);
    Db.ExecSQL(Rows + "INSERT INTO CONFIG VALUES ('access.password', 'current hash')");
  }
  const std::string Real = fs::canonical(Current.Path()).string();
  const std::string Moved = Real + "/" + fs::path(Saved).filename().string();
  // The next start looks in its own data folder, and the name has to stay as it was to be
  // recognised.
  fs::rename(Saved, Moved);
  std::vector<DBFiles::TNote> Notes;
  OpenAgentDatabase(Current.Path(), Notes);
  // The four rows are one event, hour 16 of UPTIME, uptime.interval and the DOWNTIME row.
  EXPECT_EQ(NotesText(Notes), std::to_string(LOG_WARNING) + " Read back 4 rows from " + Moved +
                                  ", which the agent wrote when its database was lost\n");
  const std::string Path = Current.File("Vantor.DB");
  EXPECT_EQ(RunSqlite3(Path, "SELECT ID, MESSAGE_TEXT FROM EVENT ORDER BY ID"),
            "1|Vantor has started\n2|The data folder was removed\n");
  EXPECT_EQ(RunSqlite3(Path, "SELECT HOUR, PING_COUNT FROM UPTIME ORDER BY HOUR"),
            "15|60\n16|30\n");
  // On the key that both have, the current value wins, so an old password does not come back with
  // the recovery file.
  EXPECT_EQ(RunSqlite3(Path, "SELECT * FROM CONFIG ORDER BY PARAM_NAME"),
            "access.password|current hash\nuptime.interval|5\n");
  EXPECT_EQ(RunSqlite3(Path, "SELECT * FROM DOWNTIME"), "2026-12-19|16:20:00|40\n");
  // The file is gone once read back.
  EXPECT_EQ(NamesIn(Real), (std::vector<std::string>{"Vantor.DB"}));
}

TEST(DatabaseFiles, TheCopyOfADatabaseWhoseFolderWasRemovedGoesToTheFolderMadeAgain) {
  TTempDir Dir;
  const std::string Data = Dir.File("data");
  TDatabase Db(Data);
  {
    TLockGuard<TSQLiteDBEx> Guard(Db);
    Db.ExecSQL("INSERT INTO CONFIG VALUES ('kept', 1)");
  }
  // The open connection can still read the file after its name is gone, and the copy is made from
  // that.
  fs::remove_all(Data);
  const std::string Saved = SaveRecoveryOf(Db);
  // FileName still gives the old path, so the folder is made again there, closed to other users
  // like the file in it.
  EXPECT_EQ(ModeOf(Data), 0700u);
  EXPECT_EQ(ModeOf(Saved), 0600u);
  EXPECT_EQ(RunSqlite3(Saved, "SELECT PARAM_NAME FROM CONFIG"), "kept\n");
}

TEST(DatabaseFiles, ARecoveryFileThatCannotBeReadIsKeptAsideOnce) {
  TTempDir Dir;
  const std::string Real = fs::canonical(Dir.Path()).string();
  const std::string File =
      Dir.WriteFile("Vantor.DB.recovery-20261219-163005", std::string(4096, 'x'));
  std::vector<DBFiles::TNote> Notes;
  OpenAgentDatabase(Dir.Path(), Notes);
  EXPECT_EQ(NotesText(Notes), std::to_string(LOG_ERR) + " The recovery file " + Real +
                                  "/Vantor.DB.recovery-20261219-163005 cannot be read back "
                                  "(Unknown DB error (26): file is not a database); it is "
                                  "kept as " +
                                  Real + "/Vantor.DB.recovery-20261219-163005.unreadable\n");
  // The name now ends in .unreadable, which IsRecoveryFileName refuses, so the second start
  // neither tries the file again nor reports it again.
  Notes.clear();
  OpenAgentDatabase(Dir.Path(), Notes);
  EXPECT_EQ(NotesText(Notes), "");
  EXPECT_EQ(FileText(File + ".unreadable"), std::string(4096, 'x'));
}

TEST(DatabaseFiles, ARecoveryFileThatMeetsALockStaysForTheNextStart) {
  // With the full wait for a locked database, the start below would take seconds instead of a
  // fraction of one.
  ASSERT_TRUE(ShortBudgetsDBFiles);
  TTempDir Lost, Current;
  std::string Saved;
  {
    TDatabase Db(Lost.Path());
    {
      TLockGuard<TSQLiteDBEx> Guard(Db);
      Db.ExecSQL("INSERT INTO CONFIG VALUES ('kept', 1)");
    }
    Saved = SaveRecoveryOf(Db);
  }
  { TDatabase Db(Current.Path()); }
  const std::string Real = fs::canonical(Current.Path()).string();
  const std::string File = Real + "/" + fs::path(Saved).filename().string();
  fs::rename(Saved, File);
  sqlite3 *Other = nullptr;
  ASSERT_EQ(sqlite3_open(Current.File("Vantor.DB").c_str(), &Other), SQLITE_OK);
  // BEGIN IMMEDIATE takes the write lock but still lets others read. The current database already
  // has its schema, so it opens, and the lock is met when the rows are to be written.
  ASSERT_EQ(sqlite3_exec(Other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  std::vector<DBFiles::TNote> Notes;
  OpenAgentDatabase(Current.Path(), Notes);
  // A lock passes, unlike damage, so the file keeps its name and is not set aside as .unreadable;
  // otherwise the next start would not find it.
  EXPECT_EQ(NotesText(Notes), std::to_string(LOG_ERR) + " The recovery file " + File +
                                  " cannot be read back now (The database file is locked: "
                                  "database is locked); the next start tries again\n");
  EXPECT_TRUE(fs::exists(File));
  // Ending the transaction releases the lock, so the next start can write the row.
  sqlite3_exec(Other, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(Other);
  Notes.clear();
  OpenAgentDatabase(Current.Path(), Notes);
  EXPECT_EQ(NotesText(Notes), std::to_string(LOG_WARNING) + " Read back 1 rows from " + File +
                                  ", which the agent wrote when its database was lost\n");
  EXPECT_EQ(RunSqlite3(Current.File("Vantor.DB"), "SELECT PARAM_NAME FROM CONFIG"), "kept\n");
}
