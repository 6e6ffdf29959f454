#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The agent's Database and Logger on a fresh database in a temporary folder, for
// tests of code that logs or stores; both globals are reset when it goes.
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
  // Flushes the logger and returns every journal entry in order.
  std::vector<TEntry> Entries();

private:
  std::string FDir;
};
