/*
 * Runs a Python SMTP server as a child process and reads back what it recorded. The constructor
 * makes a temporary directory and a certificate, starts the child and waits until it prints its
 * port. Attempts and AuthAttempts parse the record files afresh on each call, and the waiting
 * methods poll Attempts until enough entries are there. Stop ends the child and deletes the
 * directory, so records and password files are gone after it.
 */
#include "SmtpServer.h"

#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char **environ;

namespace {

std::string SupportDir() {
  return std::string(VTR_SOURCE_DIR) + "/tests/Support";
}

// Starts Words[0], which must be a path because posix_spawn does not search PATH. A negative
// descriptor leaves that stream inherited from the caller.
pid_t Spawn(const std::vector<std::string> &Words, int StdinFd, int StdoutFd, int StderrFd = -1) {
  std::vector<char *> Argv;
  for (const std::string &Word : Words)
    Argv.push_back(const_cast<char *>(Word.c_str()));
  Argv.push_back(nullptr);
  posix_spawn_file_actions_t Actions;
  posix_spawn_file_actions_init(&Actions);
  if (StdinFd >= 0)
    posix_spawn_file_actions_adddup2(&Actions, StdinFd, 0);
  if (StdoutFd >= 0)
    posix_spawn_file_actions_adddup2(&Actions, StdoutFd, 1);
  if (StderrFd >= 0)
    posix_spawn_file_actions_adddup2(&Actions, StderrFd, 2);
  // File actions run in the order they were added, so this closes the originals only after they
  // were duplicated onto 0 to 2.
  posix_spawn_file_actions_addclosefrom_np(&Actions, 3);
  pid_t Pid;
  // The error number is the return value; errno is not used.
  int Error = posix_spawn(&Pid, Argv[0], &Actions, nullptr, Argv.data(), environ);
  posix_spawn_file_actions_destroy(&Actions);
  if (Error != 0)
    throw std::runtime_error("Cannot start " + Words[0] + ": " + std::strerror(Error));
  return Pid;
}

void RunToEnd(const std::vector<std::string> &Words) {
  int Null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  pid_t Pid = Spawn(Words, Null, Null, Null);
  ::close(Null);
  int Status = 0;
  while (waitpid(Pid, &Status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(Status) || WEXITSTATUS(Status) != 0)
    throw std::runtime_error(Words[0] + " failed");
}

// Polls every 10 ms. Ready is tested before the deadline, so it runs at least once even with a
// zero timeout.
template <class TPredicate> bool WaitUntil(std::chrono::milliseconds Timeout, TPredicate Ready) {
  auto End = std::chrono::steady_clock::now() + Timeout;
  while (!Ready()) {
    if (std::chrono::steady_clock::now() >= End)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

} // namespace

TSmtpServer::TSmtpServer() : TSmtpServer(TOptions()) {}

TSmtpServer::TSmtpServer(TOptions Options) : FOptions(std::move(Options)) {
  // mkdtemp replaces the X characters in place, so Pattern has to be a writable string and
  // afterwards holds the real path.
  std::string Pattern = (std::filesystem::temp_directory_path() / "vtr-smtp-XXXXXX").string();
  if (!::mkdtemp(Pattern.data()))
    throw std::runtime_error("mkdtemp failed");
  FDir = Pattern;
  RunToEnd({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
            "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
            "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost", "-keyout", FDir + "/key.pem",
            "-out", FDir + "/cert.pem"});

  int In[2], Out[2];
  if (::pipe2(In, O_CLOEXEC) != 0 || ::pipe2(Out, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  FPid =
      Spawn({"/usr/bin/python3", SupportDir() + "/SmtpServer.py", "--cert", CaFile(), "--key",
             FDir + "/key.pem", "--user", FOptions.User, "--password", FOptions.Password,
             "--record", FDir + "/received.jsonl", "--reject", std::to_string(FOptions.RejectFirst),
             "--reject-reply", FOptions.RejectReply, "--tls", FOptions.Tls},
            In[0], Out[1]);
  ::close(In[0]);
  ::close(Out[1]);
  FStdin = In[1];

  std::string Line;
  pollfd Poll{Out[0], POLLIN, 0};
  auto End = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (Line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < End) {
    // The short poll timeout lets the loop check its 20 second deadline while the child is silent.
    if (::poll(&Poll, 1, 100) <= 0)
      continue;
    char Buffer[64];
    ssize_t Got = ::read(Out[0], Buffer, sizeof(Buffer));
    // A child that exits early ends the wait here: read returns 0, which needs the parent's own
    // copy of the write end to be closed already.
    if (Got <= 0)
      break;
    Line.append(Buffer, static_cast<size_t>(Got));
  }
  ::close(Out[0]);
  // atoi gives 0 for empty or non-numeric output, so a child that printed no port is caught by the
  // same test.
  FPort = std::atoi(Line.c_str());
  if (FPort <= 0) {
    // The destructor does not run after a throwing constructor, so the child and the directory are
    // cleaned up here.
    Stop();
    throw std::runtime_error("The SMTP test server did not start");
  }
}

TSmtpServer::~TSmtpServer() {
  Stop();
}

// Each resource is marked as released once handled, so a repeated call does nothing.
void TSmtpServer::Stop() {
  if (FStdin >= 0)
    ::close(FStdin);
  FStdin = -1;
  if (FPid > 0) {
    int Status;
    // With WNOHANG, waitpid returns 0 while the child still runs; the child gets five seconds
    // after its input closes before it is killed.
    bool Ended = WaitUntil(std::chrono::seconds(5),
                           [this, &Status] { return waitpid(FPid, &Status, WNOHANG) == FPid; });
    if (!Ended) {
      ::kill(FPid, SIGKILL);
      waitpid(FPid, &Status, 0);
    }
    FPid = -1;
  }
  if (!FDir.empty()) {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code Error;
    std::filesystem::remove_all(FDir, Error);
    FDir.clear();
  }
}

// The inner block closes and flushes the file before its mode changes. chmod ignores the umask, so
// the file gets exactly Mode.
std::string TSmtpServer::WritePasswordFile(const std::string &Name, unsigned Mode) const {
  std::string Path = FDir + "/" + Name;
  {
    std::ofstream File(Path, std::ios::trunc);
    File << FOptions.Password << "\n";
  }
  ::chmod(Path.c_str(), Mode);
  return Path;
}

TAgentConfig TSmtpServer::MailConfig() const {
  TAgentConfig Config;
  Config.MailHost = Host();
  Config.MailPort = Port();
  // Any setting other than "implicit" is given to the agent as "starttls".
  Config.MailTls = FOptions.Tls == "implicit" ? "implicit" : "starttls";
  Config.MailUser = FOptions.User;
  Config.MailPasswordFile = WritePasswordFile("password");
  Config.MailCaFile = CaFile();
  return Config;
}

// Returns the messages in file order, rejected ones included; a file that does not exist yet gives
// an empty list.
std::vector<TSmtpServer::TReceived> TSmtpServer::Attempts() const {
  std::vector<TReceived> Result;
  std::ifstream File(FDir + "/received.jsonl");
  std::string Line;
  while (std::getline(File, Line)) {
    nlohmann::json Json;
    try {
      Json = nlohmann::json::parse(Line);
    } catch (const nlohmann::json::parse_error &) {
      break; // a line still being written
    }
    TReceived Item;
    Item.MailFrom = Json.at("mail_from").get<std::string>();
    Item.Recipients = Json.at("rcpt_tos").get<std::vector<std::string>>();
    Item.Data = Json.at("data").get<std::string>();
    Item.Login = Json.at("login").get<std::string>();
    Item.Tls = Json.at("tls").get<bool>();
    Item.Accepted = Json.at("accepted").get<bool>();
    Result.push_back(std::move(Item));
  }
  return Result;
}

std::vector<TSmtpServer::TAuthAttempt> TSmtpServer::AuthAttempts() const {
  std::vector<TAuthAttempt> Result;
  std::ifstream File(FDir + "/received.jsonl.auth");
  std::string Line;
  while (std::getline(File, Line)) {
    try {
      nlohmann::json Json = nlohmann::json::parse(Line);
      Result.push_back({Json.at("login").get<std::string>(), Json.at("tls").get<bool>()});
    } catch (const nlohmann::json::parse_error &) {
      break; // a line still being written
    }
  }
  return Result;
}

std::vector<TSmtpServer::TReceived> TSmtpServer::Accepted() const {
  std::vector<TReceived> Result;
  for (TReceived &Item : Attempts())
    if (Item.Accepted)
      Result.push_back(std::move(Item));
  return Result;
}

// Count is a total since the server started, not a number of new messages.
bool TSmtpServer::WaitForAccepted(size_t Count, std::chrono::milliseconds Timeout) const {
  return WaitUntil(Timeout, [&] { return Accepted().size() >= Count; });
}

bool TSmtpServer::WaitForAttempts(size_t Count, std::chrono::milliseconds Timeout) const {
  return WaitUntil(Timeout, [&] { return Attempts().size() >= Count; });
}

std::string MailHeader(const std::string &Data, const std::string &Name) {
  std::istringstream Stream(Data);
  std::string Line;
  while (std::getline(Stream, Line)) {
    // getline strips only the \n of a CRLF ending.
    if (!Line.empty() && Line.back() == '\r')
      Line.pop_back();
    // The blank line ends the headers, so text in the body cannot match.
    if (Line.empty())
      break;
    // The match is case-sensitive and needs the colon right after the name, so "To" does not find
    // "Topic: x".
    if (Line.size() > Name.size() && Line.compare(0, Name.size(), Name) == 0 &&
        Line[Name.size()] == ':')
      return Line.substr(Name.size() + 2);
  }
  return {};
}

std::string MailBody(const std::string &Data) {
  // For "A: b\r\n\r\nhi" Pos is 4 and the body starts at 8, giving "hi"; without a blank line the
  // result is empty.
  size_t Pos = Data.find("\r\n\r\n");
  return Pos == std::string::npos ? std::string() : Data.substr(Pos + 4);
}
