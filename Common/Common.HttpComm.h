#pragma once

// What both ends of the command protocol share: the constants and the
// exception raised for a failed command.

#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <string_view>

// Port of the HTTP command server and of the UDP discovery listener.
constexpr int DefaultProtocolPort = 8703;
// Discovery request text (exact bytes, no terminator); the answer is the
// agent's computer name.
constexpr const char *DiscoveryText = "Vantor";
// Login user name; only the password is configurable.
constexpr const char *LoginUserName = "kovel";

// What a client takes from an agent in one exchange: answers larger than this are
// refused (a month of data is a few megabytes), and an exchange that has not ended
// after the time limit (connecting, sending and the whole answer) is given up, however
// steadily the bytes trickle in.
constexpr size_t MaxAnswerSize = 64 * 1024 * 1024;
constexpr std::chrono::seconds DefaultExchangeTimeout{30};

// A discovery answer as agents send it: the computer name, 1 to 255 bytes of
// printable ASCII (the agent writes '?' for other characters). Anything else that
// arrives on the socket is not an agent's answer.
constexpr size_t MaxDiscoveryAnswerSize = 255;
bool IsDiscoveryAnswer(std::string_view Datagram);

// Common ancestor of the agent's server and the console's client.
class TCommonHttpComm {
public:
  TCommonHttpComm() = default;
  virtual ~TCommonHttpComm() = default;
  TCommonHttpComm(const TCommonHttpComm &) = delete;
  TCommonHttpComm &operator=(const TCommonHttpComm &) = delete;
};

// A failure at command level ("Unimplemented command", "Incorrect password").
class EHttpException : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};
