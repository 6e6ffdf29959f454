#pragma once

#include "General.DateTime.h"

#include <string>
#include <sys/types.h>
#include <vector>

class ESQLiteException;
class TSQLiteDB;

// The files of the agent's database in its data folder: Vantor.DB with SQLite's
// Vantor.DB-wal and Vantor.DB-shm, a malformed database moved aside
// (Vantor.DB.corrupt-<time>) and the recovery files written when the database was lost
// while the agent ran (Vantor.DB.recovery-<time>). <time> is local, "yyyymmdd-hhnnss".
namespace DBFiles {

inline constexpr const char *CorruptPrefix = "Vantor.DB.corrupt-";
inline constexpr const char *RecoveryPrefix = "Vantor.DB.recovery-";
// What a recovery file that cannot be read back is renamed to (its name plus this).
inline constexpr const char *UnreadableSuffix = ".unreadable";

// Something to tell the agent's journal once it exists; already in the system journal.
struct TNote {
  int Priority; // syslog priority: LOG_ERR, LOG_WARNING, LOG_INFO
  std::string Text;
};

// Which file a path named when it was opened.
struct TFileIdentity {
  dev_t Device = 0;
  ino_t Inode = 0;
};

// Readies the database file Path before SQLite opens it. A symbolic link as the
// database, its WAL or its shared-memory file is refused (std::runtime_error): a
// program that can write the data folder must not make the agent write elsewhere. A
// missing database is created with mode 0600; one of these files with a looser mode
// is tightened to 0600, with a warning in Notes, since the database holds the
// password's hash and SQLite gives the WAL the database's mode.
void PrepareFiles(const std::string &Path, std::vector<TNote> &Notes);

// The identity of the file at Path now; throws std::runtime_error when there is none.
TFileIdentity IdentityOf(const std::string &Path);
// Empty while Path is still the file Opened; else what became of it ("... was removed").
std::string LostReason(const std::string &Path, const TFileIdentity &Opened);

// SQLite says the file is not a database, or a damaged one.
bool IsMalformed(const ESQLiteException &E);
// Renames Path and its -wal and -shm files to Vantor.DB.corrupt-<Time> (-wal, -shm)
// in the same folder; returns the new name of Path.
std::string MoveAside(const std::string &Path, TDateTime Time);

// Writes a copy of every table of Db (whose main file is or was Path) to a new
// recovery file, mode 0600, beside Path; a missing folder is made again (mode 0700)
// when its parent exists. Returns the file's path. The caller holds Db's lock.
std::string SaveRecovery(TSQLiteDB &Db, const std::string &Path, TDateTime Time);

// Adds what every recovery file in Dir holds to Db, oldest file first, each in one
// transaction, and deletes the file. Rows Db lacks are added, rows it has (same key)
// are kept; journal entries are added unless an equal one exists. A file that cannot
// be read is renamed with UnreadableSuffix; one that meets a lock of another program or
// a full disk stays for the next start. Each step goes to the system journal and to
// Notes. The caller holds Db's lock.
void ReadBackRecovery(TSQLiteDB &Db, const std::string &Dir, std::vector<TNote> &Notes);

// True for the name (without folder) of a recovery file that ReadBackRecovery reads.
bool IsRecoveryFileName(const std::string &Name);

} // namespace DBFiles
