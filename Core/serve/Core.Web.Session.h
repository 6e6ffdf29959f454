#pragma once

// The logins of browsers on the agent's page: each is a random 128-bit id that
// the browser keeps in a cookie and the agent keeps here until it expires or the
// browser logs out, with a token that every form which changes something must
// carry back (a page of another site cannot read it), and a notice for the next
// page ("Speed test started"). Held in memory only: a restart logs everyone out.

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

struct TWebSession {
  std::string Id;
  std::string CsrfToken;
  std::chrono::steady_clock::time_point Expires;
  // Shown once on the next page; empty: none.
  std::string Notice;
};

class TWebSessions {
public:
  using TClock = std::chrono::steady_clock;
  static constexpr std::chrono::hours DefaultLifetime{8};
  // Beyond this many live sessions, the one expiring first makes room.
  static constexpr size_t DefaultMaxSessions = 256;

  explicit TWebSessions(std::chrono::seconds Lifetime = DefaultLifetime,
                        size_t MaxSessions = DefaultMaxSessions,
                        std::function<TClock::time_point()> Now = TClock::now);

  std::chrono::seconds Lifetime() const { return FLifetime; }
  // A new session with fresh random id and token.
  TWebSession Create();
  // The live session with this id; none when unknown or expired.
  std::optional<TWebSession> Find(const std::string &Id);
  // Whether Token is the live session's token (compared in constant time).
  bool CheckToken(const std::string &Id, const std::string &Token);
  void SetNotice(const std::string &Id, const std::string &Notice);
  // The session's notice, which is cleared.
  std::string TakeNotice(const std::string &Id);
  void Remove(const std::string &Id);
  size_t Count();

private:
  void ForgetExpired(TClock::time_point Now);

  const std::chrono::seconds FLifetime;
  const size_t FMax;
  const std::function<TClock::time_point()> FNow;
  std::mutex FMutex;
  std::map<std::string, TWebSession> FSessions;
};

// 16 random bytes from the system's cryptographic generator as 32 hex digits.
std::string RandomSessionKey();
// The value of cookie Name in a Cookie header ("a=1; vtr_session=..."); empty when
// it is not there.
std::string CookieValue(const std::string &Header, const std::string &Name);
