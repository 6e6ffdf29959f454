/*
 * Two loopback servers for testing code that posts to a web address, each with its own thread.
 * TWebhookReceiver records requests in an httplib handler and answers them; TSilentReceiver
 * accepts connections and holds them open without a reply. In both, a mutex guards the list that
 * the server thread fills, and WaitFor polls that list from the test's thread.
 */
#include "WebhookReceiver.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

TWebhookReceiver::TWebhookReceiver(TStatus Status, const std::string &CertFile,
                                   const std::string &KeyFile)
    : FTls(!CertFile.empty()), FStatus(std::move(Status)) {
  if (FTls)
    FServer = std::make_unique<httplib::SSLServer>(CertFile.c_str(), KeyFile.c_str());
  else
    FServer = std::make_unique<httplib::Server>();
  FServer->Post(".*", [this](const httplib::Request &Req, httplib::Response &Res) {
    int Number;
    {
      // httplib can run handlers in parallel, so the number and the entry are made under one lock:
      // the first request gets 0 and no number is given twice. FStatus runs after the lock is
      // released.
      std::lock_guard Guard(FLock);
      Number = static_cast<int>(FRequests.size());
      std::string Path = Req.target;
      FRequests.push_back({Path, Req.get_header_value("Content-Type"), Req.body});
    }
    Res.status = FStatus ? FStatus(Number) : 200;
    Res.set_content("ok", "text/plain");
  });
  // The port is bound before the thread starts, so BaseUrl is valid once the constructor returns.
  FPort = FServer->bind_to_any_port("127.0.0.1");
  FThread = std::thread([this] { FServer->listen_after_bind(); });
  // Makes sure that the destructor's stop() meets a server that is already running.
  while (!FServer->is_running())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TWebhookReceiver::~TWebhookReceiver() {
  FServer->stop();
  FThread.join();
}

std::string TWebhookReceiver::BaseUrl() const {
  return std::string(FTls ? "https" : "http") + "://127.0.0.1:" + std::to_string(FPort);
}

std::vector<TWebhookReceiver::TRequest> TWebhookReceiver::Requests() {
  std::lock_guard Guard(FLock);
  return FRequests;
}

bool TWebhookReceiver::WaitFor(size_t Count, std::chrono::milliseconds Timeout) {
  auto Deadline = std::chrono::steady_clock::now() + Timeout;
  while (std::chrono::steady_clock::now() < Deadline) {
    if (Requests().size() >= Count)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A last look, for a request that came in during the final sleep.
  return Requests().size() >= Count;
}

TSilentReceiver::TSilentReceiver() {
  FListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in Address{};
  Address.sin_family = AF_INET;
  Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t Length = sizeof(Address);
  // Address has port 0, so bind lets the kernel choose; getsockname then writes the chosen port
  // back.
  if (FListen < 0 || ::bind(FListen, reinterpret_cast<sockaddr *>(&Address), Length) != 0 ||
      ::listen(FListen, 16) != 0 ||
      ::getsockname(FListen, reinterpret_cast<sockaddr *>(&Address), &Length) != 0 ||
      ::pipe2(FStop, O_CLOEXEC) != 0)
    throw std::runtime_error("TSilentReceiver: cannot listen");
  FPort = ntohs(Address.sin_port);
  FThread = std::thread([this] { Accept(); });
}

TSilentReceiver::~TSilentReceiver() {
  // The byte wakes Accept from its endless poll. Only after the join are the descriptors closed,
  // and FAccepted needs no lock by then.
  char Byte = 0;
  (void)!::write(FStop[1], &Byte, 1);
  FThread.join();
  for (int Fd : FAccepted)
    ::close(Fd);
  for (int Fd : {FListen, FStop[0], FStop[1]})
    ::close(Fd);
}

void TSilentReceiver::Accept() {
  for (;;) {
    pollfd Fds[2] = {{FListen, POLLIN, 0}, {FStop[0], POLLIN, 0}};
    // The stop pipe is checked before accepting, so a waiting connection cannot delay the end.
    if (::poll(Fds, 2, -1) < 0 || (Fds[1].revents & POLLIN))
      return;
    int Fd = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
    if (Fd >= 0) {
      std::lock_guard Guard(FLock);
      FAccepted.push_back(Fd);
    }
  }
}

std::string TSilentReceiver::BaseUrl() const {
  return "http://127.0.0.1:" + std::to_string(FPort);
}

int TSilentReceiver::Connections() {
  std::lock_guard Guard(FLock);
  return static_cast<int>(FAccepted.size());
}

bool TSilentReceiver::WaitFor(int Count, std::chrono::milliseconds Timeout) {
  auto Deadline = std::chrono::steady_clock::now() + Timeout;
  while (Connections() < Count && std::chrono::steady_clock::now() < Deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return Connections() >= Count;
}
