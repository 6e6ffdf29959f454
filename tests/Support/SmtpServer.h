#pragma once

#include <sys/types.h>

#include "Core.Config.h"

#include <chrono>
#include <string>
#include <vector>

// A real SMTP server for tests: Debian's aiosmtpd under /usr/bin/python3 on a free
// loopback port, with implicit TLS on a throw-away certificate made by openssl and
// AUTH with a user name and password. Everything it received can be read back.
class TSmtpServer {
public:
  struct TOptions {
    std::string User = "vantor-relay";
    std::string Password = "p4ss-w0rd:with spaces";
    int RejectFirst = 0; // answer the first N messages with RejectReply
    std::string RejectReply = "451 4.3.0 Try again later";
    // "implicit" (TLS from the first byte), "starttls" (required before anything but
    // EHLO) or "plain" (no STARTTLS offered, AUTH accepted without TLS).
    std::string Tls = "implicit";
  };
  struct TAuthAttempt {
    std::string Login;
    bool Tls = false;
  };
  struct TReceived {
    std::string MailFrom;
    std::vector<std::string> Recipients;
    std::string Data; // headers and body as received
    std::string Login;
    bool Tls = false;
    bool Accepted = false;
  };

  TSmtpServer();
  explicit TSmtpServer(TOptions Options);
  ~TSmtpServer();
  TSmtpServer(const TSmtpServer &) = delete;
  TSmtpServer &operator=(const TSmtpServer &) = delete;

  std::string Host() const { return "127.0.0.1"; }
  int Port() const { return FPort; }
  // The certificate, to be trusted as the relay's CA.
  std::string CaFile() const { return FDir + "/cert.pem"; }
  const TOptions &Options() const { return FOptions; }
  // A file holding the password, mode 0600.
  std::string WritePasswordFile(const std::string &Name, unsigned Mode = 0600) const;
  std::string Dir() const { return FDir; }
  // An agent configuration whose [mail] section points at this server: implicit TLS
  // (STARTTLS unless Tls is "implicit"), its user, a password file of mode 0600, its
  // certificate as the CA.
  TAgentConfig MailConfig() const;

  // Every DATA attempt so far, accepted or rejected, in order.
  std::vector<TReceived> Attempts() const;
  std::vector<TReceived> Accepted() const;
  // Every AUTH the server saw, with or without TLS.
  std::vector<TAuthAttempt> AuthAttempts() const;
  // Waits until Count messages were accepted; false on time-out.
  bool WaitForAccepted(size_t Count, std::chrono::milliseconds Timeout) const;
  bool WaitForAttempts(size_t Count, std::chrono::milliseconds Timeout) const;

private:
  void Stop();

  TOptions FOptions;
  std::string FDir;
  pid_t FPid = -1;
  int FStdin = -1;
  int FPort = 0;
};

// Header Name of a received message ("" when missing).
std::string MailHeader(const std::string &Data, const std::string &Name);
// The body after the empty line, as received (CR LF line ends).
std::string MailBody(const std::string &Data);
