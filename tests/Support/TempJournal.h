#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class TDatabase;

// A fresh database in a temporary folder and the agent's Logger storing into it, for
// tests of code that logs or stores; the logger is reset when it goes.
class TTempJournal {
public:
  struct TEntry {
    std::string Text;
    int Type; // as stored: 0 error, 1 warning, 2 information
  };

  TTempJournal();
  ~TTempJournal();
  TTempJournal(const TTempJournal &) = delete;
  TTempJournal &operator=(const TTempJournal &) = delete;

  const std::string &Dir() const { return FDir; }
  TDatabase &Db() { return *FDb; }
  // Flushes the logger and returns every journal entry in order.
  std::vector<TEntry> Entries();

private:
  std::string FDir;
  std::unique_ptr<TDatabase> FDb;
};
