// The real agent (this build's vtragent, loopback configuration, default limits,
// the metrics endpoint with a password) under the attacks of a client on the
// network. For each attack: the agent's peak resident memory and how far it rose
// above the memory before the attack, the latency of a console polling
// XmlGetStatus every 50 ms from 127.0.0.1 and of a scrape of /metrics every
// 100 ms meanwhile, and the password guesses the agent answered per second.
// With root the agent runs in a network namespace and the attackers come from
// addresses of another one (10.77.N.10 and up), as from the local network;
// without, they are other loopback addresses (127.0.0.2 and up), which the agent
// trusts like its own machine.
//
// Usage: bench_Attack [--seconds S] [--only TEXT] (each attack runs S seconds,
// default 15; --only runs the baseline and the attacks whose name holds TEXT)

#include "Common.HttpComm.h"
#include "Common.Streaming.h"
#include "NetLab.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

using namespace std::chrono;
using TClock = steady_clock;

namespace {

const char *const Password = "bench";
const char *const MetricsPassword = "scrape";

// Where the agent listens and the attackers stand.
struct TNet {
  std::string AgentNamespace, AttackerNamespace; // empty: this one
  std::string Host = "127.0.0.1";                // the agent's address for attackers
  std::string Prefix = "127.0.0.";               // attacker N is Prefix + (First + N)
  int First = 2;
};
TNet Net;

std::string Base64(const std::string &Text) {
  std::string Out(4 * ((Text.size() + 2) / 3) + 1, '\0');
  int Length =
      EVP_EncodeBlock(reinterpret_cast<unsigned char *>(Out.data()),
                      reinterpret_cast<const unsigned char *>(Text.data()), int(Text.size()));
  Out.resize(size_t(Length));
  return Out;
}

std::string Scrape(const std::string &Pass) {
  return "GET /metrics HTTP/1.1\r\nHost: x\r\nAuthorization: Basic " +
         Base64("prometheus:" + Pass) + "\r\n\r\n";
}

std::string Request(const std::string &Pass, const std::string &Body, size_t Length) {
  return "POST / HTTP/1.1\r\nHost: x\r\nAuthorization: Basic " + Base64("kovel:" + Pass) +
         "\r\nContent-Length: " + std::to_string(Length) + "\r\n\r\n" + Body;
}

std::string Command(TXMLCommand Command, const std::string &Payload = "") {
  return "<root>" + Payload + "<command>" + XMLCommandName(Command) +
         "</command><status><value>0</value><message/></status></root>";
}

// A TCP connection to Host:Port from Source, made in Namespace.
class TSocket {
public:
  // An attacker's connection.
  TSocket(int Port, const std::string &Source)
      : TSocket(Port, Source, Net.Host, Net.AttackerNamespace) {}
  TSocket(int Port, const std::string &Source, const std::string &Host,
          const std::string &Namespace) {
    std::optional<TNetNsScope> In;
    if (!Namespace.empty())
      In.emplace(Namespace);
    FFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int On = 1;
    ::setsockopt(FFd, IPPROTO_TCP, TCP_NODELAY, &On, sizeof On);
    sockaddr_in From{};
    From.sin_family = AF_INET;
    ::inet_pton(AF_INET, Source.c_str(), &From.sin_addr);
    ::bind(FFd, reinterpret_cast<sockaddr *>(&From), sizeof From);
    sockaddr_in To{};
    To.sin_family = AF_INET;
    To.sin_port = htons(uint16_t(Port));
    ::inet_pton(AF_INET, Host.c_str(), &To.sin_addr);
    if (::connect(FFd, reinterpret_cast<sockaddr *>(&To), sizeof To) != 0) {
      ::close(FFd);
      FFd = -1;
    }
  }
  ~TSocket() {
    if (FFd >= 0)
      ::close(FFd);
  }
  TSocket(const TSocket &) = delete;
  TSocket &operator=(const TSocket &) = delete;

  bool Send(const std::string &Bytes) {
    for (size_t Sent = 0; Sent < Bytes.size();) {
      ssize_t Count = ::send(FFd, Bytes.data() + Sent, Bytes.size() - Sent, MSG_NOSIGNAL);
      if (Count <= 0)
        return false;
      Sent += size_t(Count);
    }
    return true;
  }
  // The status of the next answer (its body read by Content-Length); 0 when the
  // connection ends or nothing comes within Timeout.
  int Answer(milliseconds Timeout) {
    const auto Deadline = TClock::now() + Timeout;
    std::string Data;
    size_t HeadEnd;
    while ((HeadEnd = Data.find("\r\n\r\n")) == std::string::npos)
      if (!Fill(Data, Deadline))
        return 0;
    size_t Length = 0;
    if (size_t At = Data.find("Content-Length: "); At != std::string::npos && At < HeadEnd)
      Length = std::strtoul(Data.c_str() + At + 16, nullptr, 10);
    while (Data.size() < HeadEnd + 4 + Length)
      if (!Fill(Data, Deadline))
        return 0;
    return std::atoi(Data.c_str() + 9);
  }
  bool Valid() const { return FFd >= 0; }
  bool Closed() const { return FClosed; }

private:
  bool Fill(std::string &Data, TClock::time_point Deadline) {
    auto Left = duration_cast<milliseconds>(Deadline - TClock::now()).count();
    pollfd Fd{FFd, POLLIN, 0};
    if (Left <= 0 || ::poll(&Fd, 1, int(Left)) <= 0)
      return false;
    char Chunk[65536];
    ssize_t Count = ::recv(FFd, Chunk, sizeof Chunk, 0);
    if (Count <= 0) {
      FClosed = true;
      return false;
    }
    Data.append(Chunk, size_t(Count));
    return true;
  }
  int FFd = -1;
  bool FClosed = false;
};

std::string Source(int Index) {
  return Net.Prefix + std::to_string(Net.First + Index);
}

// A connection from the agent's own machine.
std::unique_ptr<TSocket> LocalSocket(int Port) {
  return std::make_unique<TSocket>(Port, "127.0.0.1", "127.0.0.1", Net.AgentNamespace);
}

long StatusKiB(pid_t Pid, const char *Key) {
  std::ifstream File("/proc/" + std::to_string(Pid) + "/status");
  std::string Line;
  while (std::getline(File, Line))
    if (Line.rfind(std::string(Key) + ":", 0) == 0)
      return std::atol(Line.c_str() + std::strlen(Key) + 1);
  return -1;
}

// The agent process, with a loopback configuration in a temporary folder.
class TAgent {
public:
  TAgent() {
    FDir = std::filesystem::temp_directory_path() / ("vtr-attack-" + std::to_string(::getpid()));
    std::filesystem::create_directories(FDir);
    FPort = 20000 + ::getpid() % 20000;
    const std::string PasswordFile = (FDir / "metrics.password").string();
    std::ofstream(PasswordFile) << MetricsPassword << "\n";
    std::filesystem::permissions(PasswordFile, std::filesystem::perms::owner_read |
                                                   std::filesystem::perms::owner_write);
    // Outside a namespace only loopback is listened on.
    const bool Local = Net.AgentNamespace.empty();
    std::ofstream(FDir / "agent.toml")
        << "[Parameters]\nLocalOnly = " << (Local ? 1 : 0) << "\n[storage]\ndata_dir = \""
        << (FDir / "data").string() << "\"\n[network]\nport = " << FPort
        << "\n[uptime]\ntargets = [\"127.0.0.1\"]\n[speedtest]\nurl = \"http://127.0.0.1:9\"\n"
           "[mail]\nhost = \"\"\n[web]\nlisten = \"\"\n[path]\nenabled = false\ndns = false\n[metrics]\nlisten = \""
        << (Local ? "127.0.0.1" : "0.0.0.0") << ":" << FPort + 1 << "\"\npassword_file = \""
        << PasswordFile << "\"\n";
    std::string Program = std::string(VTR_BINARY_DIR) + "/vtragent";
    std::string Config = (FDir / "agent.toml").string();
    const char *Argv[] = {Program.c_str(), "--config", Config.c_str(), nullptr};
    posix_spawn_file_actions_t Actions;
    posix_spawn_file_actions_init(&Actions);
    posix_spawn_file_actions_addopen(&Actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    {
      // The agent's sockets live in the namespace it starts in.
      std::optional<TNetNsScope> In;
      if (!Net.AgentNamespace.empty())
        In.emplace(Net.AgentNamespace);
      if (posix_spawn(&FPid, Argv[0], &Actions, nullptr, const_cast<char **>(Argv), environ) != 0)
        throw std::runtime_error("cannot start " + Program);
    }
    posix_spawn_file_actions_destroy(&Actions);
    for (int I = 0; I < 200; ++I) {
      if (LocalSocket(FPort)->Valid() && LocalSocket(FPort + 1)->Valid())
        return;
      std::this_thread::sleep_for(50ms);
    }
    throw std::runtime_error("the agent did not start");
  }
  ~TAgent() {
    ::kill(FPid, SIGTERM);
    ::waitpid(FPid, nullptr, 0);
    std::filesystem::remove_all(FDir);
  }
  int Port() const { return FPort; }
  int MetricsPort() const { return FPort + 1; }
  pid_t Pid() const { return FPid; }

private:
  std::filesystem::path FDir;
  int FPort;
  pid_t FPid = -1;
};

// A client on the agent's machine asking Ask every Period: a console polling on
// one kept-alive connection (reconnecting when it is closed), or a scraper with a
// connection per request.
class TPoller {
public:
  TPoller(int Port, std::string Ask, milliseconds Period, bool KeepAlive)
      : FPort(Port), FAsk(std::move(Ask)), FPeriod(Period), FKeepAlive(KeepAlive) {
    FThread = std::thread([this] { Run(); });
  }
  ~TPoller() { Stop(); }
  void Stop() {
    FStop = true;
    if (FThread.joinable())
      FThread.join();
  }
  // Latencies in ms, failures counted as 10 s.
  std::vector<double> Latencies() {
    std::lock_guard<std::mutex> Guard(FLock);
    return FLatencies;
  }

private:
  void Run() {
    std::unique_ptr<TSocket> Socket;
    while (!FStop) {
      const auto Started = TClock::now();
      if (!Socket)
        Socket = LocalSocket(FPort);
      bool Ok = Socket->Send(FAsk) && Socket->Answer(10s) == 200;
      if (!Ok || !FKeepAlive)
        Socket.reset();
      double Ms = Ok ? duration<double, std::milli>(TClock::now() - Started).count() : 10000;
      {
        std::lock_guard<std::mutex> Guard(FLock);
        FLatencies.push_back(Ms);
      }
      std::this_thread::sleep_for(FPeriod);
    }
  }
  int FPort;
  std::string FAsk;
  milliseconds FPeriod;
  bool FKeepAlive;
  std::atomic<bool> FStop{false};
  std::mutex FLock;
  std::vector<double> FLatencies;
  std::thread FThread;
};

double Percentile(std::vector<double> Values, double P) {
  if (Values.empty())
    return 0;
  std::sort(Values.begin(), Values.end());
  return Values[std::min(Values.size() - 1, size_t(P * double(Values.size())))];
}

struct TPorts {
  int Command, Metrics;
};

struct TAttack {
  const char *Name;
  // Runs until Stop; returns the password guesses the agent answered.
  std::function<long(const TPorts &Ports, const std::atomic<bool> &Stop)> Run;
};

// Wrong guesses from Addresses addresses (from attacker First on), Connections
// kept-alive connections each; Refusal is the status of a wrong guess.
long BruteForce(int Port, const std::atomic<bool> &Stop, int First, int Addresses, int Connections,
                const std::string &Guess, int Refusal) {
  std::atomic<long> Answered{0};
  std::vector<std::thread> Threads;
  for (int A = First; A < First + Addresses; ++A)
    for (int C = 0; C < Connections; ++C)
      Threads.emplace_back([&, A] {
        while (!Stop) {
          TSocket Socket(Port, Source(A));
          while (!Stop && Socket.Send(Guess)) {
            // The answer may wait for the back-off (up to a minute).
            int Status = 0;
            while (!Stop && (Status = Socket.Answer(500ms)) == 0 && !Socket.Closed()) {
            }
            if (Status != Refusal)
              break;
            ++Answered;
          }
        }
      });
  for (auto &T : Threads)
    T.join();
  return Answered;
}

long CommandGuesses(int Port, const std::atomic<bool> &Stop, int First, int Addresses,
                    int Connections) {
  const std::string Body = Command(XmlSessionSetup);
  return BruteForce(Port, Stop, First, Addresses, Connections, Request("guess", Body, Body.size()),
                    403);
}

// Connections connections from Connections / 16 addresses, each sending header lines
// without end (1.1 MB, then a new connection).
long HeaderFlood(int Port, const std::atomic<bool> &Stop, int Connections) {
  std::string Flood = "POST / HTTP/1.1\r\nHost: x\r\n";
  while (Flood.size() < 1100 * 1000)
    Flood += "X-Pad: " + std::string(40, 'a') + "\r\n";
  std::vector<std::thread> Threads;
  for (int I = 0; I < Connections; ++I)
    Threads.emplace_back([&, I] {
      while (!Stop) {
        TSocket Socket(Port, Source(I / 16));
        Socket.Send(Flood);
        Socket.Answer(1s);
      }
    });
  for (auto &T : Threads)
    T.join();
  return 0;
}

// 500 connections from 32 addresses that send a byte a second of a head.
long SlowConnections(int Port, const std::atomic<bool> &Stop, const char *Head) {
  std::vector<std::unique_ptr<TSocket>> Slow(500);
  while (!Stop) {
    for (size_t I = 0; I < Slow.size(); ++I)
      if (!Slow[I] || !Slow[I]->Send("X")) {
        Slow[I] = std::make_unique<TSocket>(Port, Source(int(I) / 16));
        Slow[I]->Send(Head);
      }
    std::this_thread::sleep_for(1s);
  }
  return 0;
}

const TAttack Attacks[] = {
    {"none (baseline)",
     [](const TPorts &, const std::atomic<bool> &Stop) {
       while (!Stop)
         std::this_thread::sleep_for(10ms);
       return 0L;
     }},
    {"64 wrong-password connections, 16 MiB bodies",
     [](const TPorts &P, const std::atomic<bool> &Stop) {
       std::vector<std::thread> Threads;
       for (int I = 0; I < 64; ++I)
         Threads.emplace_back([&, I] {
           const std::string Chunk(1 << 20, 'x');
           while (!Stop) {
             TSocket Socket(P.Command, Source(I / 16));
             Socket.Send(Request("guess", "", 16 << 20));
             for (int K = 0; K < 16 && !Stop && Socket.Send(Chunk); ++K) {
             }
           }
         });
       for (auto &T : Threads)
         T.join();
       return 0L;
     }},
    {"256 connections x 1.1 MB of header lines",
     [](const TPorts &P, const std::atomic<bool> &Stop) {
       return HeaderFlood(P.Command, Stop, 256);
     }},
    {"500 slow connections from 32 addresses",
     [](const TPorts &P, const std::atomic<bool> &Stop) {
       return SlowConnections(P.Command, Stop, "POST / HTTP/1.1\r\nHost: ");
     }},
    {"brute force, 1 address x 16 connections",
     [](const TPorts &P, const std::atomic<bool> &Stop) {
       return CommandGuesses(P.Command, Stop, 0, 1, 16);
     }},
    {"brute force, 32 addresses x 4 connections",
     [](const TPorts &P, const std::atomic<bool> &Stop) {
       return CommandGuesses(P.Command, Stop, 0, 32, 4);
     }},
    {"brute force, 21 addresses x 16 connections",
     [](const TPorts &P, const std::atomic<bool> &Stop) {
       return CommandGuesses(P.Command, Stop, 50, 21, 16);
     }},
    {"nesting 50 000 deep, logged in, 8 connections",
     [](const TPorts &P, const std::atomic<bool> &Stop) {
       std::string Deep;
       for (int I = 0; I < 50000; ++I)
         Deep += "<a>";
       for (int I = 0; I < 50000; ++I)
         Deep += "</a>";
       Deep = Command(XmlGetStatus, Deep);
       std::vector<std::thread> Threads;
       for (int I = 0; I < 8; ++I)
         Threads.emplace_back([&] {
           TSocket Socket(P.Command, Source(40));
           while (!Stop && Socket.Send(Request(Password, Deep, Deep.size())) &&
                  Socket.Answer(10s) == 500) {
           }
         });
       for (auto &T : Threads)
         T.join();
       return 0L;
     }},
    {"metrics: 500 slow connections",
     [](const TPorts &P, const std::atomic<bool> &Stop) {
       return SlowConnections(P.Metrics, Stop, "GET /metrics HTTP/1.1\r\nHost: ");
     }},
    {"metrics: 256 connections x 1.1 MB of headers",
     [](const TPorts &P, const std::atomic<bool> &Stop) {
       return HeaderFlood(P.Metrics, Stop, 256);
     }},
    {"metrics: brute force, 32 addresses x 4",
     [](const TPorts &P, const std::atomic<bool> &Stop) {
       return BruteForce(P.Metrics, Stop, 100, 32, 4, Scrape("guess"), 401);
     }},
};

} // namespace

int main(int Argc, char **Argv) {
  int Seconds = 15;
  std::string Only;
  for (int I = 1; I + 1 < Argc; ++I) {
    if (std::strcmp(Argv[I], "--seconds") == 0)
      Seconds = std::atoi(Argv[I + 1]);
    if (std::strcmp(Argv[I], "--only") == 0)
      Only = Argv[I + 1];
  }
  std::optional<TNetLab> Lab;
  if (TNetLab::Available()) {
    Lab.emplace();
    TVethLink Link = Lab->Connect(Lab->AddNamespace("attacker"), Lab->AddNamespace("agent"));
    Net.AgentNamespace = Link.NamespaceB;
    Net.AttackerNamespace = Link.NamespaceA;
    Net.Host = Link.AddressB4;
    Net.Prefix = Link.AddressA4.substr(0, Link.AddressA4.rfind('.') + 1);
    Net.First = 10;
    for (int I = 0; I < 140; ++I)
      Lab->AddAddress(Link.NamespaceA, Link.DeviceA, Source(I) + "/24");
  }
  TAgent Agent;
  {
    // The first password, set from the machine itself.
    const std::string Set = Command(XmlSetSettings, std::string("<password>") + Password +
                                                        "</password><speed>0</speed><uptime>1</"
                                                        "uptime><interval>30</interval><ping>10</"
                                                        "ping>");
    auto Socket = LocalSocket(Agent.Port());
    Socket->Send(Request("", Set, Set.size()));
    if (Socket->Answer(10s) != 200) {
      std::fprintf(stderr, "cannot set the password\n");
      return 1;
    }
  }
  std::printf(
      "Agent under attack for %d s each from %s (default limits: 1 MiB bodies,\n"
      "64 KiB and 100 lines of head, 10 s per request, 16 connections per address, 256 in all\n"
      "(64 kept for trusted addresses), 2 checks at once and 4 a second from untrusted\n"
      "addresses, login back-off 1-60 s)\n\n",
      Seconds, Net.AgentNamespace.empty() ? "other loopback addresses" : "another network");
  std::printf("%-44s %8s %8s %8s %8s %8s %9s %9s\n", "attack", "peak MiB", "+idle", "p50 ms",
              "p99 ms", "max ms", "scrape99", "guesses/s");
  const TPorts Ports{Agent.Port(), Agent.MetricsPort()};
  const std::string Poll = Command(XmlGetStatus);
  {
    // The memory of a running agent that has answered a few polls and scrapes is
    // the idle memory the rows compare against, not that of its first second.
    TPoller Console(Agent.Port(), Request(Password, Poll, Poll.size()), 50ms, true);
    TPoller Scraper(Agent.MetricsPort(), Scrape(MetricsPassword), 100ms, false);
    std::this_thread::sleep_for(3s);
  }
  int Status = 0;
  for (const TAttack &A : Attacks) {
    if (!Only.empty() && A.Name != Attacks[0].Name &&
        std::string(A.Name).find(Only) == std::string::npos)
      continue;
    std::atomic<bool> Stop{false};
    const long IdleKiB = StatusKiB(Agent.Pid(), "VmRSS");
    std::atomic<long> PeakKiB{IdleKiB};
    std::thread Watch([&] {
      while (!Stop) {
        PeakKiB = std::max(PeakKiB.load(), StatusKiB(Agent.Pid(), "VmRSS"));
        std::this_thread::sleep_for(10ms);
      }
    });
    TPoller Console(Agent.Port(), Request(Password, Poll, Poll.size()), 50ms, true);
    TPoller Scraper(Agent.MetricsPort(), Scrape(MetricsPassword), 100ms, false);
    long Guesses = 0;
    std::thread Attacker([&] { Guesses = A.Run(Ports, Stop); });
    std::this_thread::sleep_for(seconds(Seconds));
    Stop = true;
    Attacker.join();
    Console.Stop();
    Scraper.Stop();
    Watch.join();
    std::vector<double> Latencies = Console.Latencies();
    std::printf("%-44s %8.1f %8.1f %8.1f %8.1f %8.1f %9.1f %9.2f\n", A.Name, double(PeakKiB) / 1024,
                double(PeakKiB - IdleKiB) / 1024, Percentile(Latencies, 0.5),
                Percentile(Latencies, 0.99),
                Latencies.empty() ? 0.0 : *std::max_element(Latencies.begin(), Latencies.end()),
                Percentile(Scraper.Latencies(), 0.99), double(Guesses) / Seconds);
    std::fflush(stdout);
    if (::kill(Agent.Pid(), 0) != 0) {
      std::printf("the agent died\n");
      Status = 1;
      break;
    }
    // Let the connections of one attack end before the next one.
    std::this_thread::sleep_for(2s);
  }
  return Status;
}
