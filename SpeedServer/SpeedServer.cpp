// vtr-speedserver: answers GET /__down?bytes=N and POST /__up for speed tests
// inside the user's own network, and for the tests and benchmarks.
#include "Common.Types.h"
#include "SpeedServer.Server.h"

#include <CLI/CLI.hpp>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <pthread.h>
#include <thread>

int main(int argc, char **argv) {
  // Named, so that --help shows the program's name rather than the path it was started by.
  CLI::App App{"Speed-test endpoint: GET /__down?bytes=N sends N bytes, POST /__up discards "
               "the body. HTTPS when --cert and --key are given.",
               "vtr-speedserver"};
  App.set_version_flag("--version", "vtr-speedserver " + GetAppVersion(),
                       "Print the version and exit");
  std::string Listen, CertFile, KeyFile, Rate = "0";
  App.add_option("--listen", Listen, "ADDR:PORT or [IPv6]:PORT; port 0 picks a free port")
      ->required();
  App.add_option("--cert", CertFile, "PEM certificate (HTTPS)");
  App.add_option("--key", KeyFile, "PEM private key (HTTPS)");
  App.add_option("--rate", Rate,
                 "hold every transfer to this many megabits per second, like a link of that "
                 "speed (default 0: no limit)");
  TSpeedServerLimits Limits;
  App.add_option("--max-bytes", Limits.MaxBytes,
                 "largest transfer one request may ask for, in bytes (default 1073741824)")
      ->check(CLI::Range(uint64_t(0), MaxTransferBytes));
  App.add_option("--max-transfers-per-address", Limits.TransfersPerAddress,
                 "concurrent transfers one client address may run (default 4)")
      ->check(CLI::Range(1, 1000));
  CLI11_PARSE(App, argc, argv);

  // Signals are taken by one thread with sigwait so that stopping the server
  // happens outside a signal handler.
  sigset_t Signals;
  sigemptyset(&Signals);
  sigaddset(&Signals, SIGINT);
  sigaddset(&Signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &Signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  try {
    TSpeedServer Server(ParseListenAddress(Listen), CertFile, KeyFile,
                        ParseRateBytesPerSecond(Rate), Limits);
    std::thread SignalWaiter([&Server, Signals] {
      int Signal = 0;
      sigwait(&Signals, &Signal);
      Server.Stop();
    });
    SignalWaiter.detach();
    // The exact line is read by scripts that started the server on port 0.
    std::printf("vtr-speedserver listening on %s port %d (%s)\n",
                ParseListenAddress(Listen).Host.c_str(), Server.Port(),
                Server.Secure() ? "https" : "http");
    std::fflush(stdout);
    if (!Server.Run()) {
      std::fprintf(stderr, "vtr-speedserver: the listener failed\n");
      return 1;
    }
  } catch (const std::exception &E) {
    std::fprintf(stderr, "vtr-speedserver: %s\n", E.what());
    return 1;
  }
  return 0;
}
