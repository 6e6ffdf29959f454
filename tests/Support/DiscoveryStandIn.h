#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

// A stand-in on a free 127.0.0.1 UDP port for what may answer a discovery datagram: to
// every datagram it receives it sends each of Answers back, in order, as datagrams of
// their own (an agent's name, and whatever a test wants a client to refuse).
class TDiscoveryStandIn {
public:
  explicit TDiscoveryStandIn(std::vector<std::string> Answers);
  ~TDiscoveryStandIn();
  TDiscoveryStandIn(const TDiscoveryStandIn &) = delete;
  TDiscoveryStandIn &operator=(const TDiscoveryStandIn &) = delete;

  int Port() const { return FPort; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(FPort); }

private:
  void Serve();

  std::vector<std::string> FAnswers;
  int FSocket = -1;
  int FPort = 0;
  std::atomic<bool> FStop{false};
  std::thread FThread;
};
