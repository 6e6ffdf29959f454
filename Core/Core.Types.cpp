#include "Core.Types.h"

#include "Core.Logger.h"

#include <cstdio>

void TWaitableThread::HandleError(const std::exception &E) {
  std::string Text = Format("%s FATAL: %s", ClassName().c_str(), E.what());
  if (Logger) {
    Logger->LogFatal(Text);
    return;
  }
  // Without a logger (start-up or shutdown) the entry can only go to stderr.
  std::fprintf(stderr, "%s\n", Text.c_str());
}
