#pragma once

// A scripted stand-in for the agent's command server, for console tests that need
// answers the real agent never gives (HTTP 500, a stalled answer, a message with a
// line break). It records every request.

#include "Common.Streaming.h"

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A scripted stand-in for the agent's command server that records what arrives.
// Each request gets the next answer of the script (the last one repeats).
class TRecordingServer {
public:
  struct TAnswer {
    int Status = 200;
    bool Success = true;
    std::string Message;
    bool Block = false;                                       // hold the answer until Release()
    std::vector<std::pair<std::string, std::string>> Strings; // named values of the answer
  };
  static TAnswer Ok() { return TAnswer(); }
  static TAnswer Failed(const std::string &Message) { return {200, false, Message, false, {}}; }
  static TAnswer Status(int Code) { return {Code, false, "", false, {}}; }
  static TAnswer Blocked() { return {200, true, "", true, {}}; }
  static TAnswer Carrying(const std::string &Name, const std::string &Value) {
    return {200, true, "", false, {{Name, Value}}};
  }
  struct TRequest {
    std::string Method, Path, Body, Authorization, ContentType;
    int RemotePort = 0;
  };

  explicit TRecordingServer(std::vector<TAnswer> Script) : FScript(std::move(Script)) {
    FServer.Post("/", [this](const httplib::Request &Request, httplib::Response &Response) {
      Serve(Request, Response);
    });
    FPort = FServer.bind_to_any_port("127.0.0.1");
    FThread = std::thread([this] { FServer.listen_after_bind(); });
    while (!FServer.is_running())
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~TRecordingServer() {
    Release();
    FServer.stop();
    FThread.join();
  }
  void Release() {
    std::lock_guard Guard(FLock);
    FReleased = true;
    FWake.notify_all();
  }
  std::string Host() const { return "127.0.0.1:" + std::to_string(FPort); }
  std::vector<TRequest> Requests() {
    std::lock_guard Guard(FLock);
    return FRequests;
  }

private:
  void Serve(const httplib::Request &Request, httplib::Response &Response) {
    TAnswer Answer;
    TXMLCommand Command = XmlInvalidCommand;
    {
      std::unique_lock Guard(FLock);
      FRequests.push_back({Request.method, Request.path, Request.body,
                           Request.get_header_value("Authorization"),
                           Request.get_header_value("Content-Type"), Request.remote_port});
      Answer = FScript[std::min(FRequests.size(), FScript.size()) - 1];
      if (Answer.Block)
        FWake.wait(Guard, [this] { return FReleased; });
    }
    std::string Body = Request.body;
    TCommandReader Reader(Body);
    Reader.Load();
    Command = Reader.Command();
    Response.status = Answer.Status;
    if (Answer.Status != 200) {
      Response.set_content("Forbidden", "text/html");
      return;
    }
    std::string Out;
    TCommandWriter Writer(Out);
    Writer.WriteString("echo", "pong");
    for (const auto &[Name, Value] : Answer.Strings)
      Writer.WriteString(Name, Value);
    Writer.SetCommand(Command);
    Writer.SetSuccess(Answer.Success);
    Writer.SetMessage(Answer.Message);
    Writer.Save();
    Response.set_content(Out, "text/html; charset=utf-8");
  }

  httplib::Server FServer;
  int FPort = 0;
  std::thread FThread;
  std::mutex FLock;
  std::condition_variable FWake;
  bool FReleased = false;
  std::vector<TAnswer> FScript;
  std::vector<TRequest> FRequests;
};
