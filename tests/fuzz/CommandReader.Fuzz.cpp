// Any bytes given to the command reader either load or raise EStreamError; every
// value of a loaded document reads or raises EStreamError; and what a writer
// makes of the trailer reads back the same.

#include "Common.Streaming.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

const char *const Names[] = {"command", "status",   "value",   "message", "date-lo", "date-hi",
                             "json",    "password", "speed",   "uptime",  "ping",    "interval",
                             "ts",      "day",      "started", "hour",    "item",    "settings"};

// Each read has its own try block, so a value that fails as one type is still read as the others.
// Only EStreamError is swallowed; another exception type escapes and ends the run as a finding.
void ReadEverything(TCommandReader &Reader, int Depth) {
  for (const char *Name : Names) {
    try {
      Reader.ReadBoolean(Name);
    } catch (const EStreamError &) {
    }
    try {
      Reader.ReadInteger(Name);
    } catch (const EStreamError &) {
    }
    try {
      Reader.ReadFloat(Name);
    } catch (const EStreamError &) {
    }
    try {
      Reader.ReadDate(Name);
    } catch (const EStreamError &) {
    }
    try {
      Reader.ReadDateTime(Name);
    } catch (const EStreamError &) {
    }
    try {
      Reader.ReadTime(Name);
    } catch (const EStreamError &) {
    }
    Reader.ReadString(Name);
    TXMLPushGuard Push(Reader);
    Reader.TrySelectNode(Name);
  }
  // Depth starts at 0 for the root, so nodes at depths 0 to 6 are read. With at most 16 children
  // followed per node, this bounds the work on deep or wide input.
  if (Depth >= 6)
    return;
  int Count = Reader.ChildCount();
  for (int I = 0; I < Count && I < 16; ++I) {
    TXMLPushGuard Push(Reader);
    Reader.SelectChild(I);
    ReadEverything(Reader, Depth + 1);
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  // Passing the size keeps embedded zero bytes, which a plain C string would cut off.
  std::string Stream(reinterpret_cast<const char *>(Data), Size);
  TCommandReader Reader(Stream);
  try {
    Reader.Load();
  } catch (const EStreamError &) {
    return 0;
  }
  ReadEverything(Reader, 0);
  Reader.GoToRoot();

  std::string Answer;
  TCommandWriter Writer(Answer);
  Writer.SetCommand(Reader.Command());
  Writer.SetSuccess(Reader.Success());
  Writer.SetMessage(Reader.Message());
  Writer.Save();
  TCommandReader Again(Answer);
  // Deliberately outside a try block: if the writer's own output fails to load, the exception
  // escapes and is reported.
  Again.Load();
  if (Again.Command() != Reader.Command() || Again.Success() != Reader.Success() ||
      Again.Message() != Reader.Message())
    std::abort();
  return 0;
}
