/*
 * Stands between a client and a real agent as an HTTP server on loopback. Each POST is tried
 * against the canned answers first and goes on to the agent when its command has none. Tests may
 * change the answers while the server runs, because one lock guards them and the counts. The free
 * functions at the end write repeatable sample data that can be used inside such answers.
 */
#include "AgentStandIn.h"

#include "General.DateTime.h"

#include <httplib.h>

#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>
#include <thread>

// The server thread and the request handler keep a reference to this object, so it lives on the
// heap at a fixed address until the thread has been joined.
struct TAgentStandIn::TState {
  explicit TState(int AgentPort) : Agent("127.0.0.1", AgentPort) {}

  httplib::Client Agent;
  httplib::Server Server;
  int Port = 0;
  std::thread Thread;
  // Guards Canned and Asked, which the test and the server's threads share. Port needs no lock, as
  // it is set before the thread starts.
  mutable std::mutex Lock;
  std::map<TXMLCommand, std::optional<TWrite>> Canned; // empty: refused
  // Counts canned and refused requests, but not those passed on.
  std::map<TXMLCommand, int> Asked;

  // The canned answer of the request's command, when it has one.
  bool AnswerHere(const httplib::Request &Request, httplib::Response &Response) {
    std::string Body = Request.body;
    TCommandReader Reader(Body);
    try {
      Reader.Load();
    } catch (const std::exception &) {
      // A body that cannot be read goes on to the agent, which gives its own reply to it.
      return false;
    }
    std::optional<TWrite> Write;
    {
      std::lock_guard Guard(Lock);
      auto It = Canned.find(Reader.Command());
      if (It == Canned.end())
        return false;
      ++Asked[Reader.Command()];
      // Copied so that the callback runs without the lock. It may then call Answer or Asked
      // without a deadlock, and replacing the entry meanwhile does not destroy the function in
      // use.
      Write = It->second;
    }
    std::string Out;
    TCommandWriter Writer(Out);
    if (Write) {
      (*Write)(Writer);
      Writer.SetSuccess(true);
    } else {
      Writer.SetSuccess(false);
      Writer.SetMessage(UnimplementedCommandText);
    }
    // A refusal names the invalid command instead of the one that was asked.
    Writer.SetCommand(Write ? Reader.Command() : XmlInvalidCommand);
    Writer.Save();
    Response.set_content(Out, "text/html; charset=utf-8");
    return true;
  }

  // Carries the login both ways: credentials and cookies to the agent, its challenge and new
  // cookies back. Other headers, such as Host and Content-Length, belong to one connection and are
  // set by httplib.
  void PassOn(const httplib::Request &Request, httplib::Response &Response) {
    httplib::Headers Headers;
    for (const auto &[Name, Value] : Request.headers)
      if (Name == "Authorization" || Name == "Cookie")
        Headers.emplace(Name, Value);
    auto Answer = Agent.Post("/", Headers, Request.body, "text/xml");
    if (!Answer) {
      // No answer at all from the agent becomes 502, so the client can tell it from an error
      // status the agent sent.
      Response.status = 502;
      return;
    }
    Response.status = Answer->status;
    for (const auto &[Name, Value] : Answer->headers)
      if (Name == "WWW-Authenticate" || Name == "Set-Cookie")
        Response.set_header(Name, Value);
    Response.set_content(Answer->body, Answer->get_header_value("Content-Type"));
  }
};

TAgentStandIn::TAgentStandIn(int AgentPort) : FState(std::make_unique<TState>(AgentPort)) {
  TState &S = *FState;
  S.Server.Post("/", [&S](const httplib::Request &Request, httplib::Response &Response) {
    if (!S.AnswerHere(Request, Response))
      S.PassOn(Request, Response);
  });
  // Binding comes before the thread, so that the port the system chose is known to Host().
  S.Port = S.Server.bind_to_any_port("127.0.0.1");
  S.Thread = std::thread([&S] { S.Server.listen_after_bind(); });
  // Waiting here makes the server reachable once the constructor returns, and keeps the
  // destructor's stop() from coming before listening has begun.
  while (!S.Server.is_running())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TAgentStandIn::~TAgentStandIn() {
  FState->Server.stop();
  // stop() makes listen_after_bind return. The join must follow before FState goes, since the
  // thread uses it and destroying a joinable thread ends the program.
  FState->Thread.join();
}

void TAgentStandIn::Answer(TXMLCommand Command, TWrite Write) {
  std::lock_guard Guard(FState->Lock);
  FState->Canned[Command] = std::move(Write);
}

void TAgentStandIn::Refuse(TXMLCommand Command) {
  std::lock_guard Guard(FState->Lock);
  // The key stays in the map with an empty value; without the key the command would be passed on.
  FState->Canned[Command] = std::nullopt;
}

std::string TAgentStandIn::Host() const {
  return "127.0.0.1:" + std::to_string(FState->Port);
}

int TAgentStandIn::Asked(TXMLCommand Command) const {
  std::lock_guard Guard(FState->Lock);
  auto It = FState->Asked.find(Command);
  return It == FState->Asked.end() ? 0 : It->second;
}

namespace {

struct TMonthFigures {
  int64_t Answered, Lost;
  double P50, P95;
};

// One day of one series: a base round trip that rises in the second half of the month for
// the router (a busy home network) and a loss that comes and goes.
TMonthFigures DayFigures(int Series, int Day) {
  // Series 0 and 1 are the path layers, 2 and 3 the resolvers, so Series must be 0 to 3.
  const double Base[] = {1.2, 7.5, 11.0, 18.0};
  const double Wave = std::sin(Day * 0.9 + Series) * 0.15;
  double P50 = Base[Series] * (1 + Wave) + (Series == 0 && Day > 15 ? 0.6 : 0);
  // 11 is prime, so every series has its heavy loss on days 11 and 22: series 0 loses 40 of 8640
  // there and answers 8600. On other days series 3 loses 3 and the rest none.
  const int64_t Lost = (Day * (Series + 3)) % 11 == 0 ? 40 + Series * 10 : Series == 3 ? 3 : 0;
  return {8640 - Lost, Lost, P50, P50 * 2.1};
}

void WriteFigures(TCommandWriter &Writer, const TMonthFigures &F, const char *LostName) {
  Writer.WriteInt64("answered", F.Answered);
  Writer.WriteInt64(LostName, F.Lost);
  Writer.WriteFloat("p50", std::round(F.P50 * 10) / 10);
  Writer.WriteFloat("p95", std::round(F.P95 * 10) / 10);
}

// Counts are added up, while P50 and P95 become the mean of the daily values, not percentiles of
// the whole month. For series 0 over 31 days, Lost is 80 and Answered 267760. With no days
// everything stays 0.
TMonthFigures Sum(int Series, int Days) {
  TMonthFigures All{0, 0, 0, 0};
  for (int Day = 1; Day <= Days; ++Day) {
    const TMonthFigures F = DayFigures(Series, Day);
    All.Answered += F.Answered;
    All.Lost += F.Lost;
    All.P50 += F.P50 / Days;
    All.P95 += F.P95 / Days;
  }
  return All;
}

// The guard covers one item, so what Write adds lands in this node and the next item starts beside
// it.
void AddItem(TCommandWriter &Writer, const std::function<void()> &Write) {
  TXMLPushGuard Item(Writer);
  Writer.AddNode("item");
  Write();
}

const char *const LayerKeys[] = {"gateway", "provider"};
const char *const LayerAddresses[] = {"192.168.1.1", "100.64.0.1"};
const char *const Resolvers[] = {"192.168.1.1", "9.9.9.9"};

} // namespace

// The totals come from the same DayFigures as the days, so both lists agree apart from rounding.
// The inner block ends the first guard, so that days becomes a sibling of layers and not its
// child.
void WriteMonthOfPathStats(TCommandWriter &Writer, int Year, int Month, int Days) {
  {
    TXMLPushGuard List(Writer);
    Writer.AddNode("layers");
    for (int L = 0; L < 2; ++L)
      AddItem(Writer, [&] {
        Writer.WriteInteger("family", 4);
        Writer.WriteString("layer", LayerKeys[L]);
        Writer.WriteString("address", LayerAddresses[L]);
        WriteFigures(Writer, Sum(L, Days), "lost");
      });
  }
  TXMLPushGuard List(Writer);
  Writer.AddNode("days");
  for (int L = 0; L < 2; ++L)
    for (int Day = 1; Day <= Days; ++Day)
      AddItem(Writer, [&] {
        Writer.WriteDate("day", EncodeDateTime({Year, Month, Day}));
        Writer.WriteInteger("family", 4);
        Writer.WriteString("layer", LayerKeys[L]);
        WriteFigures(Writer, DayFigures(L, Day), "lost");
      });
}

// Built like the path figures, but from series 2 and 3, and with the losses named "failed".
void WriteMonthOfDnsStats(TCommandWriter &Writer, int Year, int Month, int Days) {
  {
    TXMLPushGuard List(Writer);
    Writer.AddNode("resolvers");
    for (int R = 0; R < 2; ++R)
      AddItem(Writer, [&] {
        Writer.WriteString("address", Resolvers[R]);
        WriteFigures(Writer, Sum(2 + R, Days), "failed");
      });
  }
  TXMLPushGuard List(Writer);
  Writer.AddNode("days");
  for (int R = 0; R < 2; ++R)
    for (int Day = 1; Day <= Days; ++Day)
      AddItem(Writer, [&] {
        Writer.WriteDate("day", EncodeDateTime({Year, Month, Day}));
        Writer.WriteString("address", Resolvers[R]);
        WriteFigures(Writer, DayFigures(2 + R, Day), "failed");
      });
}

// The two layer states have to match the verdict: the gateway answers and the provider is silent,
// so the outage is the provider's.
void WriteProviderOutageNow(TCommandWriter &Writer) {
  {
    TXMLPushGuard List(Writer);
    Writer.AddNode("path");
    for (int L = 0; L < 2; ++L)
      AddItem(Writer, [&] {
        Writer.WriteInteger("family", 4);
        Writer.WriteString("layer", LayerKeys[L]);
        Writer.WriteString("address", LayerAddresses[L]);
        Writer.WriteString("source", "found");
        Writer.WriteString("state", L == 0 ? "answers" : "silent");
        Writer.WriteString("reason", "");
      });
  }
  TXMLPushGuard Outage(Writer);
  Writer.AddNode("outage");
  Writer.WriteString("state", "down");
  Writer.WriteString("verdict", "provider");
  Writer.WriteString("text", "router answers, provider's first hop silent");
}
