/*
 * Keeps browser logins in one map keyed by random id, with one mutex around each access to it, and
 * picks a cookie's value out of a request header. Create stores a session and hands back a copy;
 * Find and CheckToken look it up by its id later. The expiry is set once at creation and no lookup
 * extends it. Expired entries leave the map when Create, Find or Count runs, not by a timer; the
 * notice calls do not sweep.
 */
#include "Core.Web.Session.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

std::string RandomSessionKey() {
  unsigned char Bytes[16];
  if (RAND_bytes(Bytes, sizeof Bytes) != 1)
    throw std::runtime_error("No random bytes for a web session");
  static const char Digits[] = "0123456789abcdef";
  std::string Key;
  for (unsigned char Byte : Bytes) {
    Key += Digits[Byte >> 4];
    Key += Digits[Byte & 15];
  }
  return Key;
}

std::string CookieValue(const std::string &Header, const std::string &Name) {
  size_t Start = 0;
  while (Start < Header.size()) {
    size_t End = Header.find(';', Start);
    if (End == std::string::npos)
      End = Header.size();
    size_t First = Header.find_first_not_of(" \t", Start);
    if (First != std::string::npos && First < End &&
        Header.compare(First, Name.size(), Name) == 0 && First + Name.size() < End &&
        Header[First + Name.size()] == '=') {
      std::string Value = Header.substr(First + Name.size() + 1, End - First - Name.size() - 1);
      // For a value of blanks only the search gives npos, and npos + 1 wraps to 0, so the whole
      // value is erased.
      Value.erase(Value.find_last_not_of(" \t") + 1);
      return Value;
    }
    Start = End + 1;
  }
  return "";
}

namespace {

bool SameText(const std::string &A, const std::string &B) {
  return A.size() == B.size() && CRYPTO_memcmp(A.data(), B.data(), A.size()) == 0;
}

} // namespace

TWebSessions::TWebSessions(std::chrono::seconds Lifetime, size_t MaxSessions,
                           std::function<TClock::time_point()> Now)
    : FLifetime(Lifetime), FMax(std::max<size_t>(1, MaxSessions)), FNow(std::move(Now)) {}

// The caller must hold FMutex. A session whose expiry equals Now already counts as expired.
void TWebSessions::ForgetExpired(TClock::time_point Now) {
  std::erase_if(FSessions, [&](const auto &Entry) { return Entry.second.Expires <= Now; });
}

TWebSession TWebSessions::Create() {
  TWebSession Session;
  Session.Id = RandomSessionKey();
  Session.CsrfToken = RandomSessionKey();
  std::lock_guard<std::mutex> Guard(FMutex);
  const auto Now = FNow();
  Session.Expires = Now + FLifetime;
  // Sweeping first means a live session is evicted only if the map is still full. FMax is at least
  // 1, so the map is never empty when Oldest is erased.
  ForgetExpired(Now);
  while (FSessions.size() >= FMax) {
    auto Oldest = std::min_element(FSessions.begin(), FSessions.end(), [](auto &A, auto &B) {
      return A.second.Expires < B.second.Expires;
    });
    FSessions.erase(Oldest);
  }
  FSessions[Session.Id] = Session;
  return Session;
}

std::optional<TWebSession> TWebSessions::Find(const std::string &Id) {
  std::lock_guard<std::mutex> Guard(FMutex);
  ForgetExpired(FNow());
  auto Found = FSessions.find(Id);
  if (Found == FSessions.end())
    return std::nullopt;
  return Found->second;
}

bool TWebSessions::CheckToken(const std::string &Id, const std::string &Token) {
  // Find locks FMutex, which is not recursive, so it must not be held here; the comparison works
  // on the returned copy.
  std::optional<TWebSession> Session = Find(Id);
  return Session && !Token.empty() && SameText(Session->CsrfToken, Token);
}

void TWebSessions::SetNotice(const std::string &Id, const std::string &Notice) {
  std::lock_guard<std::mutex> Guard(FMutex);
  if (auto Found = FSessions.find(Id); Found != FSessions.end())
    Found->second.Notice = Notice;
}

std::string TWebSessions::TakeNotice(const std::string &Id) {
  std::lock_guard<std::mutex> Guard(FMutex);
  auto Found = FSessions.find(Id);
  if (Found == FSessions.end())
    return "";
  return std::exchange(Found->second.Notice, std::string());
}

void TWebSessions::Remove(const std::string &Id) {
  std::lock_guard<std::mutex> Guard(FMutex);
  FSessions.erase(Id);
}

size_t TWebSessions::Count() {
  std::lock_guard<std::mutex> Guard(FMutex);
  ForgetExpired(FNow());
  return FSessions.size();
}
