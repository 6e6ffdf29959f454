// Sessions of the agent's page with an injected clock, the cookie parser and the
// same-origin rule of its forms.

#include "Core.Web.Server.h"
#include "Core.Web.Session.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using namespace std::chrono_literals;

// Checks sessions, the cookie parser and the origin rule by direct calls, with no agent or
// network. The session tests hand TWebSessions a clock that stands still until a test moves Now,
// so hours of lifetime pass at once and ages are exact. The cookie and origin tests are tables,
// one call for each row.
struct TSessionClock {
  TWebSessions::TClock::time_point Now = TWebSessions::TClock::time_point(1000h);
  // The function keeps a pointer to this object and reads Now at each call, so the clock must
  // outlive the sessions that use it and must not be moved.
  std::function<TWebSessions::TClock::time_point()> Source() {
    return [this] { return Now; };
  }
};

// The length has to be checked too: an empty string holds no wrong character and would pass the
// second test alone.
bool IsHexKey(const std::string &Key) {
  return Key.size() == 32 && Key.find_first_not_of("0123456789abcdef") == std::string::npos;
}

} // namespace

TEST(WebSessions, HaveRandomIdsAndTokensAndExpireOnTheServer) {
  TSessionClock Clock;
  TWebSessions Sessions(8h, 16, Clock.Source());
  // Ids and tokens share one set, so a token that repeats an earlier id fails as well.
  std::set<std::string> Seen;
  for (int I = 0; I < 8; ++I) {
    const TWebSession Session = Sessions.Create();
    EXPECT_TRUE(IsHexKey(Session.Id)) << Session.Id;
    EXPECT_TRUE(IsHexKey(Session.CsrfToken)) << Session.CsrfToken;
    EXPECT_NE(Session.Id, Session.CsrfToken);
    EXPECT_TRUE(Seen.insert(Session.Id).second);
    EXPECT_TRUE(Seen.insert(Session.CsrfToken).second);
  }
  // Ten sessions in all stay below the limit of 16, so only age can remove one. First is made at 0
  // h and Second at 4 h.
  const TWebSession First = Sessions.Create();
  Clock.Now += 4h;
  const TWebSession Second = Sessions.Create();
  ASSERT_TRUE(Sessions.Find(First.Id));
  EXPECT_EQ(Sessions.Find(First.Id)->CsrfToken, First.CsrfToken);
  // Eight hours after its login a session is gone, whatever the cookie says.
  Clock.Now += 4h;
  // At 8 h First is exactly as old as the lifetime and already gone, while Second is 4 h old. The
  // lookups at 4 h did not extend First's life.
  EXPECT_FALSE(Sessions.Find(First.Id));
  EXPECT_FALSE(Sessions.CheckToken(First.Id, First.CsrfToken));
  EXPECT_TRUE(Sessions.Find(Second.Id));
  EXPECT_FALSE(Sessions.Find(""));
  // Well formed but never handed out.
  EXPECT_FALSE(Sessions.Find("0123456789abcdef0123456789abcdef"));
}

TEST(WebSessions, CheckTokensNoticesAndLogout) {
  TSessionClock Clock;
  TWebSessions Sessions(1h, 16, Clock.Source());
  const TWebSession A = Sessions.Create(), B = Sessions.Create();
  EXPECT_TRUE(Sessions.CheckToken(A.Id, A.CsrfToken));
  // One session's token is worth nothing in another; an empty one never passes.
  EXPECT_FALSE(Sessions.CheckToken(A.Id, B.CsrfToken));
  EXPECT_FALSE(Sessions.CheckToken(A.Id, ""));
  EXPECT_FALSE(Sessions.CheckToken(A.Id, A.CsrfToken.substr(1)));
  Sessions.SetNotice(A.Id, "Speed test started.");
  // Asking for another session's notice returns nothing and leaves A's in place; taking A's own
  // clears it.
  EXPECT_EQ(Sessions.TakeNotice(B.Id), "");
  EXPECT_EQ(Sessions.TakeNotice(A.Id), "Speed test started.");
  EXPECT_EQ(Sessions.TakeNotice(A.Id), "");
  Sessions.Remove(A.Id);
  EXPECT_FALSE(Sessions.Find(A.Id));
  EXPECT_TRUE(Sessions.Find(B.Id));
}

TEST(WebSessions, ManyLoginsKeepTheNewestWithinTheLimit) {
  TSessionClock Clock;
  TWebSessions Sessions(1h, 3, Clock.Source());
  std::vector<TWebSession> Made;
  for (int I = 0; I < 5; ++I) {
    Made.push_back(Sessions.Create());
    // Gives each session its own age. With room for 3, the five logins push out 0 and 1 and keep
    // 2, 3 and 4; five seconds are far from the lifetime of an hour.
    Clock.Now += 1s;
  }
  EXPECT_EQ(Sessions.Count(), 3u);
  EXPECT_FALSE(Sessions.Find(Made[0].Id));
  EXPECT_FALSE(Sessions.Find(Made[1].Id));
  for (int I = 2; I < 5; ++I)
    EXPECT_TRUE(Sessions.Find(Made[I].Id)) << I;
}

TEST(WebSessions, CookieValueFindsTheNamedCookieOnly) {
  // The name must match whole, and a pair is split at its first equals sign, so
  // "a=vtr_session=abc" is a cookie called a. Of two with the same name the first counts, even
  // when it is empty.
  struct TCase {
    std::string Header, Expected;
  } Cases[] = {
      {"vtr_session=abc", "abc"},
      {"a=1; vtr_session=abc; b=2", "abc"},
      {"a=1;vtr_session=abc", "abc"},
      {"  vtr_session=abc  ", "abc"},
      {"xvtr_session=abc", ""},
      {"vtr_session_old=abc", ""},
      {"vtr_session", ""},
      {"", ""},
      {"a=vtr_session=abc", ""},
      {"vtr_session=; vtr_session=abc", ""},
  };
  for (const TCase &C : Cases)
    EXPECT_EQ(CookieValue(C.Header, "vtr_session"), C.Expected) << C.Header;
}

TEST(WebSessions, SameOriginNeedsTheListenersOwnSchemeAndHost) {
  // Secure says whether the listener uses TLS, so an http origin fails against a secure one even
  // with the same host. A request with neither Origin nor fetch metadata passes, since it does not
  // come from a browser's form.
  struct TCase {
    const char *Name;
    std::string Host, Origin, FetchSite;
    bool Secure, Expected;
  } Cases[] = {
      {"form of the page", "10.0.0.2:8704", "http://10.0.0.2:8704", "same-origin", false, true},
      {"over https", "box:8704", "https://box:8704", "same-origin", true, true},
      {"name in capitals", "Box:8704", "http://box:8704", "", false, true},
      {"program without browser headers", "box:8704", "", "", false, true},
      {"other site", "box:8704", "http://evil.example", "cross-site", false, false},
      {"other site, no fetch metadata", "box:8704", "http://evil.example", "", false, false},
      {"same site, other port", "box:8704", "http://box:8080", "same-site", false, false},
      {"fetch metadata alone", "box:8704", "", "cross-site", false, false},
      {"opaque origin", "box:8704", "null", "", false, false},
      {"scheme differs", "box:8704", "http://box:8704", "same-origin", true, false},
      {"no host", "", "http://box:8704", "same-origin", false, false},
  };
  for (const TCase &C : Cases) {
    THttpRequest Request;
    Request.Host = C.Host;
    Request.Origin = C.Origin;
    Request.FetchSite = C.FetchSite;
    Request.Secure = C.Secure;
    EXPECT_EQ(SameOriginRequest(Request), C.Expected) << C.Name;
  }
}
