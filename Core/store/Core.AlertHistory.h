#pragma once

// The table ALERT_FIRED: the last firing of each alert, keyed by the alert's GUID
// text, with its time and what its actions did ("program ran, e-mail queued").
// TDatabase creates it.

#include "General.DateTime.h"

#include <string>
#include <vector>

class TSQLiteDBEx;

struct TAlertFiring {
  std::string Guid;
  TDateTime Time = 0;
  std::string Actions;
};

// Stores Firing as the last one of its alert, replacing the earlier one. Takes the
// database lock.
void RecordAlertFiring(TSQLiteDBEx &Db, const TAlertFiring &Firing);
// Every alert's last firing, by GUID. Takes the database lock.
std::vector<TAlertFiring> ReadAlertFirings(TSQLiteDBEx &Db);
