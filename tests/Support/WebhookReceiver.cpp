#include "WebhookReceiver.h"

#include <httplib.h>

TWebhookReceiver::TWebhookReceiver(TStatus Status, const std::string &CertFile,
                                   const std::string &KeyFile)
    : FTls(!CertFile.empty()), FStatus(std::move(Status)) {
  if (FTls)
    FServer = std::make_unique<httplib::SSLServer>(CertFile.c_str(), KeyFile.c_str());
  else
    FServer = std::make_unique<httplib::Server>();
  FServer->Post(".*", [this](const httplib::Request &Req, httplib::Response &Res) {
    int Number;
    {
      std::lock_guard Guard(FLock);
      Number = static_cast<int>(FRequests.size());
      std::string Path = Req.target;
      FRequests.push_back({Path, Req.get_header_value("Content-Type"), Req.body});
    }
    Res.status = FStatus ? FStatus(Number) : 200;
    Res.set_content("ok", "text/plain");
  });
  FPort = FServer->bind_to_any_port("127.0.0.1");
  FThread = std::thread([this] { FServer->listen_after_bind(); });
  while (!FServer->is_running())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TWebhookReceiver::~TWebhookReceiver() {
  FServer->stop();
  FThread.join();
}

std::string TWebhookReceiver::BaseUrl() const {
  return std::string(FTls ? "https" : "http") + "://127.0.0.1:" + std::to_string(FPort);
}

std::vector<TWebhookReceiver::TRequest> TWebhookReceiver::Requests() {
  std::lock_guard Guard(FLock);
  return FRequests;
}

bool TWebhookReceiver::WaitFor(size_t Count, std::chrono::milliseconds Timeout) {
  auto Deadline = std::chrono::steady_clock::now() + Timeout;
  while (std::chrono::steady_clock::now() < Deadline) {
    if (Requests().size() >= Count)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return Requests().size() >= Count;
}
