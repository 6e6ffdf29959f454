#include "GUI.Install.h"

#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

std::string TInstallMutex::LockPath(const std::string &Name) {
  const char *Runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string Folder = (Runtime && *Runtime) ? Runtime : "/tmp";
  std::string File = Name;
  for (char &C : File)
    if (C == ' ' || C == '/')
      C = '-';
  if (!(Runtime && *Runtime))
    File += "-" + std::to_string(getuid());
  return Folder + "/" + File + ".lock";
}

TInstallMutex::TInstallMutex(const std::string &Name) : FPath(LockPath(Name)) {
  // O_NOFOLLOW: in a shared folder such as /tmp another user's symbolic link must not make
  // us create or open a file of theirs.
  TUniqueFd Fd(open(FPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!Fd.Valid())
    return;
  if (flock(Fd.Get(), LOCK_SH | LOCK_NB) != 0)
    return;
  FFd = std::move(Fd);
}
