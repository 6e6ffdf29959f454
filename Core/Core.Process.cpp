#include "Core.Process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <thread>

extern char **environ;

std::vector<std::string> SplitCommandLine(const std::string &CommandLine) {
  std::vector<std::string> Words;
  std::string Word;
  bool InWord = false, InQuotes = false;
  for (char C : CommandLine) {
    if (C == '"') {
      InQuotes = !InQuotes;
      InWord = true; // "" is an empty word
    } else if (!InQuotes && (C == ' ' || C == '\t' || C == '\n' || C == '\r')) {
      if (InWord)
        Words.push_back(std::move(Word));
      Word.clear();
      InWord = false;
    } else {
      Word += C;
      InWord = true;
    }
  }
  if (InQuotes)
    throw std::invalid_argument("Unterminated quote in command line");
  if (InWord)
    Words.push_back(std::move(Word));
  if (Words.empty() || Words.front().empty())
    throw std::invalid_argument("No program given in command line");
  return Words;
}

namespace {

// posix_spawn_file_actions_t and posix_spawnattr_t with their destroy calls.
class TSpawnActions {
public:
  TSpawnActions() { Check(posix_spawn_file_actions_init(&FActions)); }
  ~TSpawnActions() { posix_spawn_file_actions_destroy(&FActions); }
  TSpawnActions(const TSpawnActions &) = delete;
  TSpawnActions &operator=(const TSpawnActions &) = delete;
  posix_spawn_file_actions_t *Get() { return &FActions; }
  static void Check(int Error) {
    if (Error != 0)
      throw std::system_error(Error, std::generic_category());
  }

private:
  posix_spawn_file_actions_t FActions;
};

class TSpawnAttributes {
public:
  TSpawnAttributes() { TSpawnActions::Check(posix_spawnattr_init(&FAttributes)); }
  ~TSpawnAttributes() { posix_spawnattr_destroy(&FAttributes); }
  TSpawnAttributes(const TSpawnAttributes &) = delete;
  TSpawnAttributes &operator=(const TSpawnAttributes &) = delete;
  posix_spawnattr_t *Get() { return &FAttributes; }

private:
  posix_spawnattr_t FAttributes;
};

} // namespace

pid_t StartProcess(const std::string &CommandLine) {
  std::vector<std::string> Words = SplitCommandLine(CommandLine);
  std::vector<char *> Argv;
  for (std::string &Word : Words)
    Argv.push_back(Word.data());
  Argv.push_back(nullptr);

  TSpawnActions Actions;
  TSpawnActions::Check(
      posix_spawn_file_actions_addopen(Actions.Get(), 0, "/dev/null", O_RDONLY, 0));
  // The agent's sockets and database must not leak into a user's program.
  TSpawnActions::Check(posix_spawn_file_actions_addclosefrom_np(Actions.Get(), 3));
  // A fresh signal mask and default dispositions: the agent blocks SIGTERM and
  // SIGINT for its signal thread, which the program must not inherit.
  TSpawnAttributes Attributes;
  sigset_t Empty, All;
  sigemptyset(&Empty);
  sigfillset(&All);
  TSpawnActions::Check(posix_spawnattr_setsigmask(Attributes.Get(), &Empty));
  TSpawnActions::Check(posix_spawnattr_setsigdefault(Attributes.Get(), &All));
  TSpawnActions::Check(
      posix_spawnattr_setflags(Attributes.Get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));

  pid_t Pid = 0;
  int Error = posix_spawnp(&Pid, Argv[0], Actions.Get(), Attributes.Get(), Argv.data(), environ);
  if (Error != 0)
    throw std::system_error(Error, std::generic_category());
  // Waiting only for this pid leaves the children of other parts of the agent alone.
  std::thread([Pid] {
    int Status;
    while (waitpid(Pid, &Status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return Pid;
}
