#include "Core.DBFiles.h"

#include "Common.Types.h"
#include "Core.Logger.h"
#include "Core.WriteFaults.h"
#include "General.SQLiteDB.h"

#include <sqlite3.h>
#include <syslog.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace DBFiles {

namespace {

namespace fs = std::filesystem;

const char *const SiblingSuffixes[] = {"-wal", "-shm"};

std::string Stamp(TDateTime Time) {
  const TDateTimeParts Parts = DecodeDateTime(Time);
  return Format("%04d%02d%02d-%02d%02d%02d", Parts.Year, Parts.Month, Parts.Day, Parts.Hour,
                Parts.Minute, Parts.Second);
}

bool Exists(const std::string &Path) {
  struct stat Info;
  return ::lstat(Path.c_str(), &Info) == 0;
}

// Dir/Name, or Dir/Name-2, -3, ... when that is taken (two events in one second).
std::string FreeName(const fs::path &Dir, const std::string &Name) {
  std::string Path = (Dir / Name).string();
  for (int Counter = 2; Exists(Path) || Exists(Path + "-wal"); ++Counter)
    Path = (Dir / (Name + "-" + std::to_string(Counter))).string();
  return Path;
}

void Report(std::vector<TNote> &Notes, int Priority, const std::string &Text) {
  WriteSystemJournal(Priority, Text);
  Notes.push_back({Priority, Text});
}

void RefuseLink(const std::string &File) {
  struct stat Info;
  if (::lstat(File.c_str(), &Info) != 0)
    return;
  if (S_ISLNK(Info.st_mode))
    throw std::runtime_error(File + " is a symbolic link; the agent does not follow links in its "
                                    "data folder. Remove the link and start the agent again");
  if (!S_ISREG(Info.st_mode))
    throw std::runtime_error(File + " is not a regular file");
}

// A descriptor is opened only for a file to change: closing one drops every POSIX lock
// this process holds on the file, SQLite's included.
void Tighten(const std::string &File, std::vector<TNote> &Notes) {
  struct stat Info;
  if (::lstat(File.c_str(), &Info) != 0 || !S_ISREG(Info.st_mode) || (Info.st_mode & 077) == 0)
    return;
  const unsigned Mode = Info.st_mode & 07777;
  TUniqueFd Fd(::open(File.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!Fd.Valid())
    return;
  if (::fchmod(Fd.Get(), 0600) != 0) {
    Report(Notes, LOG_WARNING,
           Format("%s has mode %04o, open to other users, and cannot be restricted to 0600: %s",
                  File.c_str(), Mode, std::strerror(errno)));
    return;
  }
  Report(Notes, LOG_WARNING,
         Format("%s had mode %04o, open to other users; it is now 0600, since the database holds "
                "the console password's hash",
                File.c_str(), Mode));
}

// Every row of one query's first column.
std::vector<std::string> FirstColumn(TSQLiteDB &Db, const std::string &SQL,
                                     const std::string &Table = std::string()) {
  std::vector<std::string> Values;
  TSQLiteQuery Query(Db, SQL);
  if (!Table.empty())
    Db.SetParamByNameAsString("TABLE", Table);
  while (Db.Next())
    Values.push_back(Db.GetFieldAsString(0));
  Query.Free();
  return Values;
}

std::string Quoted(const std::string &Name) {
  std::string Text = "\"";
  for (char Char : Name)
    Text += Char == '"' ? std::string("\"\"") : std::string(1, Char);
  return Text + "\"";
}

// Journal entries have no key of their own: one is added unless an equal one exists,
// in the order they were written.
const char *const MergeEventsSQL =
    "INSERT INTO main.EVENT (MESSAGE_TEXT, MESSAGE_TIME, MESSAGE_TYPE) "
    "SELECT MESSAGE_TEXT, MESSAGE_TIME, MESSAGE_TYPE FROM RECOVERED.EVENT "
    "WHERE (MESSAGE_TEXT, MESSAGE_TIME, MESSAGE_TYPE) NOT IN "
    "(SELECT MESSAGE_TEXT, MESSAGE_TIME, MESSAGE_TYPE FROM main.EVENT) ORDER BY ID";

// The columns both forms of Table have, so that a file of an older agent is read too.
std::string CommonColumns(TSQLiteDB &Db, const std::string &Table) {
  std::string List;
  for (const std::string &Column :
       FirstColumn(Db,
                   "SELECT name FROM pragma_table_info(:TABLE, 'RECOVERED') WHERE name IN "
                   "(SELECT name FROM pragma_table_info(:TABLE, 'main')) ORDER BY cid",
                   Table))
    List += (List.empty() ? "" : ", ") + Quoted(Column);
  return List;
}

// Rows added from the attached file RECOVERED.
int MergeTables(TSQLiteDB &Db) {
  int Rows = 0;
  const std::vector<std::string> Tables =
      FirstColumn(Db, "SELECT name FROM RECOVERED.sqlite_master WHERE type = 'table' AND "
                      "name NOT LIKE 'sqlite%' AND name IN "
                      "(SELECT name FROM main.sqlite_master WHERE type = 'table') ORDER BY name");
  for (const std::string &Table : Tables) {
    if (Table == "EVENT") {
      Db.ExecSQL(MergeEventsSQL);
    } else {
      const std::string Columns = CommonColumns(Db, Table);
      if (Columns.empty())
        continue;
      Db.ExecSQL("INSERT OR IGNORE INTO main." + Quoted(Table) + " (" + Columns + ") SELECT " +
                 Columns + " FROM RECOVERED." + Quoted(Table));
    }
    Rows += Db.RowsAffected();
  }
  return Rows;
}

void Detach(TSQLiteDB &Db) {
  try {
    Db.ExecSQL("DETACH DATABASE RECOVERED");
  } catch (const ESQLiteException &) {
    // Not attached: the ATTACH itself failed, and its error is the one reported.
  }
}

// Rows added from File; raises when it cannot be read.
int MergeFile(TSQLiteDB &Db, const std::string &File) {
  struct stat Info;
  if (::lstat(File.c_str(), &Info) != 0 || !S_ISREG(Info.st_mode))
    throw ESQLiteException("not a regular file");
  {
    TSQLiteQuery Attach(Db, "ATTACH DATABASE :FILE AS RECOVERED");
    Db.SetParamByNameAsString("FILE", File);
    Db.Exec();
    Attach.Free();
  }
  int Rows = 0;
  try {
    RunInTransaction(Db, [&] { Rows = MergeTables(Db); });
  } catch (...) {
    Detach(Db);
    throw;
  }
  Db.ExecSQL("DETACH DATABASE RECOVERED");
  return Rows;
}

void ReadBackFile(TSQLiteDB &Db, const std::string &File, std::vector<TNote> &Notes) {
  int Rows = 0;
  try {
    Rows = MergeFile(Db, File);
  } catch (const ESQLiteException &E) {
    // A lock of another program or a full disk passes: the next start tries again.
    if (ClassifyWriteFault(E) != TWriteFault::wfFatal) {
      Report(Notes, LOG_ERR,
             Format("The recovery file %s cannot be read back now (%s); the next start tries "
                    "again",
                    File.c_str(), E.what()));
      return;
    }
    const std::string Kept = File + UnreadableSuffix;
    std::error_code Error;
    fs::rename(File, Kept, Error);
    Report(Notes, LOG_ERR,
           Format("The recovery file %s cannot be read back (%s); it is kept as %s", File.c_str(),
                  E.what(), (Error ? File : Kept).c_str()));
    return;
  }
  ::unlink(File.c_str());
  Report(Notes, LOG_WARNING,
         Format("Read back %d rows from %s, which the agent wrote when its database was lost", Rows,
                File.c_str()));
}

} // namespace

void PrepareFiles(const std::string &Path, std::vector<TNote> &Notes) {
  RefuseLink(Path);
  for (const char *Suffix : SiblingSuffixes)
    RefuseLink(Path + Suffix);
  // O_EXCL: a link planted since the check is not followed either. A failure is left
  // to SQLite's open, which reports it with its own text.
  if (!Exists(Path)) {
    TUniqueFd Created(::open(Path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  }
  Tighten(Path, Notes);
  for (const char *Suffix : SiblingSuffixes)
    Tighten(Path + Suffix, Notes);
}

TFileIdentity IdentityOf(const std::string &Path) {
  struct stat Info;
  if (::lstat(Path.c_str(), &Info) != 0)
    throw std::runtime_error("Cannot examine " + Path + ": " + std::strerror(errno));
  return {Info.st_dev, Info.st_ino};
}

std::string LostReason(const std::string &Path, const TFileIdentity &Opened) {
  struct stat Info;
  if (::lstat(Path.c_str(), &Info) == 0) {
    if (Info.st_dev == Opened.Device && Info.st_ino == Opened.Inode)
      return std::string();
    return "The database file " + Path + " was replaced by another file while the agent ran";
  }
  // A folder the agent may no longer search (EACCES) still holds the file it writes.
  if (errno != ENOENT && errno != ENOTDIR)
    return std::string();
  const std::string Dir = fs::path(Path).parent_path().string();
  std::error_code Error;
  if (!fs::is_directory(Dir, Error))
    return "The data folder " + Dir + " was removed while the agent ran";
  return "The database file " + Path + " was removed while the agent ran";
}

bool IsMalformed(const ESQLiteException &E) {
  return E.Code() == SQLITE_CORRUPT || E.Code() == SQLITE_NOTADB;
}

std::string MoveAside(const std::string &Path, TDateTime Time) {
  const std::string Target = FreeName(fs::path(Path).parent_path(), CorruptPrefix + Stamp(Time));
  if (::rename(Path.c_str(), Target.c_str()) != 0)
    throw std::runtime_error("Cannot move the malformed database " + Path +
                             " aside: " + std::strerror(errno));
  // A WAL left behind would be applied to the new database.
  for (const char *Suffix : SiblingSuffixes)
    if (Exists(Path + Suffix) && ::rename((Path + Suffix).c_str(), (Target + Suffix).c_str()) != 0)
      throw std::runtime_error("Cannot move " + Path + Suffix + " aside: " + std::strerror(errno));
  return Target;
}

std::string SaveRecovery(TSQLiteDB &Db, const std::string &Path, TDateTime Time) {
  const fs::path Dir = fs::path(Path).parent_path();
  std::error_code Error;
  if (!fs::is_directory(Dir, Error) && ::mkdir(Dir.c_str(), 0700) != 0)
    throw std::runtime_error("Cannot make the data folder " + Dir.string() +
                             " again: " + std::strerror(errno));
  const std::string File = FreeName(Dir, RecoveryPrefix + Stamp(Time));
  // VACUUM INTO keeps the mode of an empty file it is given; its own would be 0644.
  TUniqueFd Created(
      ::open(File.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!Created.Valid())
    throw std::runtime_error("Cannot create " + File + ": " + std::strerror(errno));
  Created.Reset();
  try {
    TSQLiteQuery Query(Db, "VACUUM INTO :FILE");
    Db.SetParamByNameAsString("FILE", File);
    Db.Exec();
    Query.Free();
  } catch (...) {
    ::unlink(File.c_str());
    throw;
  }
  return File;
}

bool IsRecoveryFileName(const std::string &Name) {
  const std::string Prefix = RecoveryPrefix;
  if (Name.size() <= Prefix.size() || Name.compare(0, Prefix.size(), Prefix) != 0)
    return false;
  return std::all_of(Name.begin() + static_cast<std::ptrdiff_t>(Prefix.size()), Name.end(),
                     [](char Char) { return (Char >= '0' && Char <= '9') || Char == '-'; });
}

void ReadBackRecovery(TSQLiteDB &Db, const std::string &Dir, std::vector<TNote> &Notes) {
  std::vector<std::string> Files;
  std::error_code Error;
  for (const auto &Entry : fs::directory_iterator(Dir, Error))
    if (IsRecoveryFileName(Entry.path().filename().string()))
      Files.push_back(Entry.path().string());
  // The stamp in the name orders them by time.
  std::sort(Files.begin(), Files.end());
  for (const std::string &File : Files)
    ReadBackFile(Db, File, Notes);
}

} // namespace DBFiles
