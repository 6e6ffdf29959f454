/*
 * Runs a speed-test server as a child process for the lifetime of one object. The constructor
 * builds the command line, makes a certificate first when HTTPS is asked for, spawns the server
 * with its stdout on a pipe and blocks until the chosen port has been read from there. BaseUrl()
 * depends on that port. The destructor ends and reaps the child before it removes the certificate
 * folder.
 */
#include "SpeedServerProcess.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {
// A StdoutFd of 0 or more becomes the child's stdout and leaves stderr inherited; a negative one
// silences stderr instead. The caller must reap the returned pid with WaitExit().
pid_t Spawn(const std::vector<std::string> &Arguments, int StdoutFd) {
  std::vector<char *> Argv;
  for (const std::string &Argument : Arguments)
    Argv.push_back(const_cast<char *>(Argument.c_str()));
  Argv.push_back(nullptr);
  posix_spawn_file_actions_t Actions;
  posix_spawn_file_actions_init(&Actions);
  if (StdoutFd >= 0)
    posix_spawn_file_actions_adddup2(&Actions, StdoutFd, STDOUT_FILENO);
  else
    posix_spawn_file_actions_addopen(&Actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t Pid = -1;
  int Error = posix_spawnp(&Pid, Argv[0], &Actions, nullptr, Argv.data(), environ);
  posix_spawn_file_actions_destroy(&Actions);
  // posix_spawnp returns the error number itself, so errno is not consulted.
  if (Error != 0)
    throw std::runtime_error("cannot start " + Arguments[0] + ": " + std::strerror(Error));
  return Pid;
}

int WaitExit(pid_t Pid) {
  int Status = 0;
  while (waitpid(Pid, &Status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
}

// Reads the "listening on ... port N" line the server prints once it is bound.
int ReadPort(int Fd) {
  std::string Line;
  auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (Line.find('\n') == std::string::npos) {
    auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(
        Deadline - std::chrono::steady_clock::now());
    // Left is measured against one deadline for the whole line, so output arriving in pieces does
    // not extend the ten seconds.
    pollfd Poll{Fd, POLLIN, 0};
    if (Left.count() <= 0 || ::poll(&Poll, 1, static_cast<int>(Left.count())) <= 0)
      throw std::runtime_error("vtr-speedserver did not report its port in time");
    char Buffer[256];
    ssize_t Got = ::read(Fd, Buffer, sizeof Buffer);
    // A read of 0 bytes means that no write end is left open, which happens when the server exits,
    // because the constructor has closed its own copy.
    if (Got <= 0)
      throw std::runtime_error("vtr-speedserver ended before it listened");
    Line.append(Buffer, static_cast<size_t>(Got));
  }
  auto At = Line.find(" port ");
  if (At == std::string::npos)
    throw std::runtime_error("unexpected vtr-speedserver output: " + Line);
  return std::atoi(Line.c_str() + At + 6);
}
} // namespace

TSpeedServerProcess::TSpeedServerProcess(TProtocol Protocol, const std::string &Host,
                                         const std::string &Namespace,
                                         const std::vector<std::string> &ExtraArgs)
    : FProtocol(Protocol), FHost(Host) {
  // Port 0 lets the kernel choose a free port. An IPv6 host needs brackets to keep its colons
  // apart from the port, so "::1" becomes "[::1]:0".
  std::vector<std::string> Arguments = {
      VTR_SPEEDSERVER_PATH, "--listen",
      (Host.find(':') != std::string::npos ? "[" + Host + "]" : Host) + ":0"};
  Arguments.insert(Arguments.end(), ExtraArgs.begin(), ExtraArgs.end());
  if (Protocol == TProtocol::Https) {
    MakeCertificate();
    Arguments.insert(Arguments.end(), {"--cert", FCaFile, "--key", FKeyFile});
  }
  // ip netns exec replaces itself with the server, so the pid stays the server's.
  if (!Namespace.empty())
    Arguments.insert(Arguments.begin(), {"ip", "netns", "exec", Namespace});
  int Pipe[2];
  // O_CLOEXEC keeps the pipe's own descriptors out of the child; only the copy that dup2 puts on
  // its stdout survives the exec.
  if (::pipe2(Pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  try {
    FPid = Spawn(Arguments, Pipe[1]);
  } catch (...) {
    ::close(Pipe[0]);
    ::close(Pipe[1]);
    throw;
  }
  ::close(Pipe[1]);
  try {
    FPort = ReadPort(Pipe[0]);
  } catch (...) {
    ::close(Pipe[0]);
    // The destructor does not run when a constructor throws, so the child has to be ended and
    // reaped here.
    Stop();
    throw;
  }
  // The server writes nothing more; closing our end is harmless.
  ::close(Pipe[0]);
}

TSpeedServerProcess::~TSpeedServerProcess() {
  Stop();
  if (!FDir.empty()) {
    std::error_code Ignored;
    std::filesystem::remove_all(FDir, Ignored);
  }
}

// Without a child this does nothing, so it can be called again. SIGCONT is sent too because a
// server frozen by Suspend() would leave SIGTERM pending, and WaitExit() would block.
void TSpeedServerProcess::Stop() {
  if (FPid <= 0)
    return;
  ::kill(FPid, SIGCONT);
  ::kill(FPid, SIGTERM);
  WaitExit(FPid);
  FPid = -1;
}

std::string TSpeedServerProcess::BaseUrl() const {
  std::string HostPart = FHost.find(':') != std::string::npos ? "[" + FHost + "]" : FHost;
  return std::string(FProtocol == TProtocol::Https ? "https" : "http") + "://" + HostPart + ":" +
         std::to_string(FPort);
}

void TSpeedServerProcess::Suspend() {
  ::kill(FPid, SIGSTOP);
}

void TSpeedServerProcess::Resume() {
  ::kill(FPid, SIGCONT);
}

// Must run before the certificate paths go into the server's arguments. FHost is entered as an IP
// address in the certificate, so HTTPS needs a numeric host.
void TSpeedServerProcess::MakeCertificate() {
  std::string Template = (std::filesystem::temp_directory_path() / "vtr-speed-XXXXXX").string();
  if (!::mkdtemp(Template.data()))
    throw std::runtime_error("cannot create a temporary folder");
  FDir = Template;
  FCaFile = FDir + "/cert.pem";
  FKeyFile = FDir + "/key.pem";
  pid_t Pid =
      Spawn({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-days", "2", "-subj", "/CN=localhost", "-addext",
             "subjectAltName=IP:" + FHost + ",IP:127.0.0.1,IP:::1,DNS:localhost", "-keyout",
             FKeyFile, "-out", FCaFile},
            -1);
  if (WaitExit(Pid) != 0)
    throw std::runtime_error("openssl could not make a test certificate");
}
