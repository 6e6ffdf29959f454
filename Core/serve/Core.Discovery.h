#pragma once

// The UDP listener on the command port's number that answers discovery datagrams
// with the computer name, so that consoles find the agents of their network.

#include "Common.Types.h"

#include <string>

// Answers discovery datagrams on its own thread, over IPv4 (and IPv6 for a
// sender that used it).
class TDiscoveryListener : public TCommonWaitableThread {
public:
  // Binds Port on 127.0.0.1 only when LocalOnly is set, else on every IPv4 and IPv6
  // address (IPv4 only on a host without IPv6), and starts answering. Throws
  // std::system_error when a port cannot be bound.
  TDiscoveryListener(bool LocalOnly, int Port);
  ~TDiscoveryListener() override;

protected:
  void ProtectedExecute() override;
  // Discovery failures are not worth more than silence.
  void HandleError(const std::exception &) override {}

private:
  static TUniqueFd OpenSocket(int Family, bool LocalOnly, int Port);
  static void AnswerOne(int Socket);

  TUniqueFd FSocket4;
  TUniqueFd FSocket6;
};

// The answer to a discovery datagram, or empty when it gets none.
std::string DiscoveryAnswer(const std::string &Datagram);
