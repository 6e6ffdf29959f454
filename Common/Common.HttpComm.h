#pragma once

// What both ends of the command protocol share: the constants and the
// exception raised for a failed command.

#include <stdexcept>

// Port of the HTTP command server and of the UDP discovery listener.
constexpr int DefaultProtocolPort = 8703;
// Discovery request text (exact bytes, no terminator); the answer is the
// agent's computer name.
constexpr const char *DiscoveryText = "Vantor";
// Login user name; only the password is configurable.
constexpr const char *LoginUserName = "kovel";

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
