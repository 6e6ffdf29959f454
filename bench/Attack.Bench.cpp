// The real agent (this build's vtragent, loopback configuration, default limits)
// under the attacks of a client on the network. For each attack: the agent's
// peak resident memory, the latency of a console polling XmlGetStatus every
// 50 ms from 127.0.0.1 meanwhile, and the password guesses the agent checked
// per second. Attackers are other loopback addresses (127.0.0.2 and up).
//
// Usage: bench_Attack [--seconds S] (each attack runs S seconds, default 15)

#include "Common.HttpComm.h"
#include "Common.Streaming.h"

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
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

using namespace std::chrono;
using TClock = steady_clock;

namespace {

const char *const Password = "bench";

std::string Base64(const std::string &Text) {
  std::string Out(4 * ((Text.size() + 2) / 3) + 1, '\0');
  int Length =
      EVP_EncodeBlock(reinterpret_cast<unsigned char *>(Out.data()),
                      reinterpret_cast<const unsigned char *>(Text.data()), int(Text.size()));
  Out.resize(size_t(Length));
  return Out;
}

std::string Request(const std::string &Pass, const std::string &Body, size_t Length) {
  return "POST / HTTP/1.1\r\nHost: x\r\nAuthorization: Basic " + Base64("kovel:" + Pass) +
         "\r\nContent-Length: " + std::to_string(Length) + "\r\n\r\n" + Body;
}

std::string Command(TXMLCommand Command, const std::string &Payload = "") {
  return "<root>" + Payload + "<command>" + XMLCommandName(Command) +
         "</command><status><value>0</value><message/></status></root>";
}

// A TCP connection to 127.0.0.1:Port from Source.
class TSocket {
public:
  TSocket(int Port, const std::string &Source) {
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
    To.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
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
  return "127.0.0." + std::to_string(2 + Index);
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
    std::ofstream(FDir / "agent.toml")
        << "[Parameters]\nLocalOnly = 1\n[storage]\ndata_dir = \"" << (FDir / "data").string()
        << "\"\n[network]\nport = " << FPort
        << "\n[uptime]\ntargets = [\"127.0.0.1\"]\n[speedtest]\nurl = \"http://127.0.0.1:9\"\n"
           "[mail]\nhost = \"\"\n";
    std::string Program = std::string(VTR_BINARY_DIR) + "/vtragent";
    std::string Config = (FDir / "agent.toml").string();
    const char *Argv[] = {Program.c_str(), "--config", Config.c_str(), nullptr};
    posix_spawn_file_actions_t Actions;
    posix_spawn_file_actions_init(&Actions);
    posix_spawn_file_actions_addopen(&Actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&FPid, Argv[0], &Actions, nullptr, const_cast<char **>(Argv), environ) != 0)
      throw std::runtime_error("cannot start " + Program);
    posix_spawn_file_actions_destroy(&Actions);
    for (int I = 0; I < 200; ++I) {
      TSocket Probe(FPort, "127.0.0.1");
      if (Probe.Valid())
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
  pid_t Pid() const { return FPid; }

private:
  std::filesystem::path FDir;
  int FPort;
  pid_t FPid = -1;
};

// A console polling from 127.0.0.1 on one kept-alive connection, reconnecting
// when it is closed.
class TConsole {
public:
  TConsole(int Port) : FPort(Port) {
    FThread = std::thread([this] { Run(); });
  }
  ~TConsole() { Stop(); }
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
    const std::string Poll = Command(XmlGetStatus);
    std::unique_ptr<TSocket> Socket;
    while (!FStop) {
      const auto Started = TClock::now();
      if (!Socket)
        Socket = std::make_unique<TSocket>(FPort, "127.0.0.1");
      bool Ok = Socket->Send(Request(Password, Poll, Poll.size())) && Socket->Answer(10s) == 200;
      if (!Ok)
        Socket.reset();
      double Ms = Ok ? duration<double, std::milli>(TClock::now() - Started).count() : 10000;
      {
        std::lock_guard<std::mutex> Guard(FLock);
        FLatencies.push_back(Ms);
      }
      std::this_thread::sleep_for(50ms);
    }
  }
  int FPort;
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

struct TAttack {
  const char *Name;
  // Runs until Stop; returns the password guesses the agent answered.
  std::function<long(int Port, const std::atomic<bool> &Stop)> Run;
};

// Wrong guesses from Addresses addresses, Connections connections each.
long BruteForce(int Port, const std::atomic<bool> &Stop, int Addresses, int Connections) {
  std::atomic<long> Answered{0};
  std::vector<std::thread> Threads;
  const std::string Body = Command(XmlSessionSetup);
  for (int A = 0; A < Addresses; ++A)
    for (int C = 0; C < Connections; ++C)
      Threads.emplace_back([&, A] {
        while (!Stop) {
          TSocket Socket(Port, Source(A));
          while (!Stop && Socket.Send(Request("guess", Body, Body.size()))) {
            // The answer may wait for the back-off (up to a minute).
            int Status = 0;
            while (!Stop && (Status = Socket.Answer(500ms)) == 0 && !Socket.Closed()) {
            }
            if (Status != 403)
              break;
            ++Answered;
          }
        }
      });
  for (auto &T : Threads)
    T.join();
  return Answered;
}

const TAttack Attacks[] = {
    {"none (baseline)",
     [](int, const std::atomic<bool> &Stop) {
       while (!Stop)
         std::this_thread::sleep_for(10ms);
       return 0L;
     }},
    {"64 wrong-password connections, 16 MiB bodies",
     [](int Port, const std::atomic<bool> &Stop) {
       std::vector<std::thread> Threads;
       for (int I = 0; I < 64; ++I)
         Threads.emplace_back([&, I] {
           const std::string Chunk(1 << 20, 'x');
           while (!Stop) {
             TSocket Socket(Port, Source(I / 16));
             Socket.Send(Request("guess", "", 16 << 20));
             for (int K = 0; K < 16 && !Stop && Socket.Send(Chunk); ++K) {
             }
           }
         });
       for (auto &T : Threads)
         T.join();
       return 0L;
     }},
    {"500 slow connections from 32 addresses",
     [](int Port, const std::atomic<bool> &Stop) {
       std::vector<std::unique_ptr<TSocket>> Slow(500);
       while (!Stop) {
         for (size_t I = 0; I < Slow.size(); ++I)
           if (!Slow[I] || !Slow[I]->Send("X")) {
             Slow[I] = std::make_unique<TSocket>(Port, Source(int(I) / 16));
             Slow[I]->Send("POST / HTTP/1.1\r\nHost: ");
           }
         std::this_thread::sleep_for(1s);
       }
       return 0L;
     }},
    {"brute force, 1 address x 16 connections",
     [](int Port, const std::atomic<bool> &Stop) { return BruteForce(Port, Stop, 1, 16); }},
    {"brute force, 32 addresses x 4 connections",
     [](int Port, const std::atomic<bool> &Stop) { return BruteForce(Port, Stop, 32, 4); }},
    {"nesting 50 000 deep, logged in, 8 connections",
     [](int Port, const std::atomic<bool> &Stop) {
       std::string Deep;
       for (int I = 0; I < 50000; ++I)
         Deep += "<a>";
       for (int I = 0; I < 50000; ++I)
         Deep += "</a>";
       Deep = Command(XmlGetStatus, Deep);
       std::vector<std::thread> Threads;
       for (int I = 0; I < 8; ++I)
         Threads.emplace_back([&] {
           TSocket Socket(Port, Source(40));
           while (!Stop && Socket.Send(Request(Password, Deep, Deep.size())) &&
                  Socket.Answer(10s) == 500) {
           }
         });
       for (auto &T : Threads)
         T.join();
       return 0L;
     }},
};

} // namespace

int main(int Argc, char **Argv) {
  int Seconds = 15;
  for (int I = 1; I + 1 < Argc; ++I)
    if (std::strcmp(Argv[I], "--seconds") == 0)
      Seconds = std::atoi(Argv[I + 1]);
  TAgent Agent;
  {
    // The first password, set from the machine itself.
    const std::string Set = Command(XmlSetSettings, std::string("<password>") + Password +
                                                        "</password><speed>0</speed><uptime>1</"
                                                        "uptime><interval>30</interval><ping>10</"
                                                        "ping>");
    TSocket Socket(Agent.Port(), "127.0.0.1");
    Socket.Send(Request("", Set, Set.size()));
    if (Socket.Answer(10s) != 200) {
      std::fprintf(stderr, "cannot set the password\n");
      return 1;
    }
  }
  std::printf(
      "Agent under attack for %d s each (default limits: 1 MiB bodies, 10 s per request,\n"
      "16 connections per address, 256 in all, 2 hashes at once, login back-off 1-60 s)\n\n",
      Seconds);
  std::printf("%-46s %9s %9s %9s %9s %9s\n", "attack", "peak MiB", "p50 ms", "p99 ms", "max ms",
              "guesses/s");
  int Status = 0;
  for (const TAttack &A : Attacks) {
    std::atomic<bool> Stop{false};
    std::atomic<long> PeakKiB{0};
    std::thread Watch([&] {
      while (!Stop) {
        PeakKiB = std::max(PeakKiB.load(), StatusKiB(Agent.Pid(), "VmRSS"));
        std::this_thread::sleep_for(10ms);
      }
    });
    TConsole Console(Agent.Port());
    long Guesses = 0;
    std::thread Attacker([&] { Guesses = A.Run(Agent.Port(), Stop); });
    std::this_thread::sleep_for(seconds(Seconds));
    Stop = true;
    Attacker.join();
    Console.Stop();
    Watch.join();
    std::vector<double> Latencies = Console.Latencies();
    std::printf("%-46s %9.1f %9.1f %9.1f %9.1f %9.2f\n", A.Name, double(PeakKiB) / 1024,
                Percentile(Latencies, 0.5), Percentile(Latencies, 0.99),
                Latencies.empty() ? 0.0 : *std::max_element(Latencies.begin(), Latencies.end()),
                double(Guesses) / Seconds);
    std::fflush(stdout);
    if (::kill(Agent.Pid(), 0) != 0) {
      std::printf("the agent died\n");
      Status = 1;
      break;
    }
    // Let the back-off of the brute force of one attack not slow the next one.
    std::this_thread::sleep_for(2s);
  }
  return Status;
}
