#pragma once

// Command documents exchanged between the agent and its consoles: an XML
// document whose element "root" holds named values, groups and lists, followed
// by the trailer "command" and "status". Both programs build on these classes.

#include "Common.IsoText.h"
#include "General.DateTime.h"

#include <cstdint>
#include <pugixml.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

enum TXMLCommand {
  XmlInvalidCommand,
  XmlSessionSetup,
  XmlSetSettings,
  XmlGetPeriodInfo,
  XmlGetPeriodData,
  XmlGetAlerts,
  XmlSetAlerts,
  XmlTestAlert,
  XmlGetStatus,
  XmlRunTest,
  XmlReset,
  // Added later; an agent without them answers "Unimplemented command".
  XmlGetLatency,        // hourly percentiles of a period: all, one family or one target
  XmlGetFamilyDowntime, // down periods of IPv4 and IPv6 apart
  XmlGetTargets,        // which targets answered in the last cycle, each family's state
  XmlGetResponsiveness, // latency under load of the speed tests of a period
  XmlGetDataBudget,     // data budget, quiet hours and the month's data used
  XmlSetDataBudget,     // replace the data budget and quiet hours
  XmlGetAlertFeatures,  // what alerts can do beyond the first release ("features")
  XmlGetPingSchedule,   // starts of pinging and changes of its interval in a period
  XmlGetAlertHistory,   // the last firing of each alert
  XmlGetPath,           // the path's layers now and where the running outage is
  XmlGetOutages,        // down and name-resolution periods of a period with their verdicts
  XmlGetPathStats,      // echoes of the home router and the provider's first hop in a period
  XmlGetDnsStats        // the DNS probe's answers per resolver in a period
};

// A command that agents of the first release do not know: they answer it with the
// failure "Unimplemented command", which then means "not supported", not an error.
bool IsLaterCommand(TXMLCommand Command);
inline constexpr const char *UnimplementedCommandText = "Unimplemented command";

// The name a command travels under ("XmlGetStatus").
const char *XMLCommandName(TXMLCommand Command);
// Exact, case-sensitive match; any other text gives XmlInvalidCommand.
TXMLCommand XMLCommandByName(std::string_view Name);

// Document with a current node and a node stack. The stream is the caller's
// byte buffer; it is not owned.
class TXMLBaseIO {
public:
  explicit TXMLBaseIO(std::string &Stream) : FStream(Stream) {}
  virtual ~TXMLBaseIO() = default;
  TXMLBaseIO(const TXMLBaseIO &) = delete;
  TXMLBaseIO &operator=(const TXMLBaseIO &) = delete;

  // Clears the document and makes a fresh "root" current.
  virtual void Reset() = 0;
  virtual void Push() = 0;
  virtual void Pop() = 0;
  virtual void GoToRoot() = 0;

protected:
  std::string &FStream;
};

// Pushes on construction and pops on destruction, so that a handler that fails
// half-way still leaves the stack balanced.
class TXMLPushGuard {
public:
  explicit TXMLPushGuard(TXMLBaseIO &IO) : FIO(IO) { FIO.Push(); }
  ~TXMLPushGuard() { FIO.Pop(); }
  TXMLPushGuard(const TXMLPushGuard &) = delete;
  TXMLPushGuard &operator=(const TXMLPushGuard &) = delete;

private:
  TXMLBaseIO &FIO;
};

// Writes the document as it goes: period answers hold tens of thousands of
// values, and building a tree first would cost more than the values themselves.
// An element stays open until something is written outside it, so the current
// node may move back to any node whose end tag is still to come.
class TXMLWriter : public TXMLBaseIO {
public:
  explicit TXMLWriter(std::string &Stream);
  ~TXMLWriter() override;

  void Reset() override;
  void Push() override;
  void Pop() override;
  void GoToRoot() override;
  // Empties the stream, then Reset.
  void Clear();
  // Adds a child element to the current node and makes it current.
  void AddNode(const std::string &Name);
  void WriteBoolean(const std::string &Name, bool Value);
  void WriteInteger(const std::string &Name, int32_t Value);
  void WriteInt64(const std::string &Name, int64_t Value);
  void WriteCardinal(const std::string &Name, uint32_t Value);
  void WriteUInt64(const std::string &Name, uint64_t Value);
  void WriteFloat(const std::string &Name, double Value);
  void WriteDate(const std::string &Name, TDateTime Value);
  void WriteDateTime(const std::string &Name, TDateTime Value);
  void WriteTime(const std::string &Name, TDateTime Value);
  // Line breaks of any kind travel as CR LF.
  void WriteString(const std::string &Name, const std::string &Value);
  // Appends the serialised document to the stream.
  virtual void Save();

private:
  // A node by its depth below "root" and the number it was opened under.
  struct TNodeRef {
    size_t Depth = 0;
    uint64_t Serial = 0;
  };
  struct TOpenElement {
    std::string Name;
    uint64_t Serial;
  };

  void AddValue(const std::string &Name, std::string_view Text);
  // Ends the elements written after the current node and readies it for a child.
  void OpenCurrent();
  void CloseInnermost();

  std::string FBody;    // the content of "root" so far
  std::string FScratch; // a value's text, kept to reuse its buffer
  std::vector<TOpenElement> FOpen;
  bool FStartTagOpen = false; // the innermost open start tag still lacks its '>'
  TNodeRef FCurrent;
  uint64_t FLastSerial = 0;
  std::vector<TNodeRef> FStack;
};

class TXMLReader : public TXMLBaseIO {
public:
  // Documents nested deeper (the document element is level 1) or holding more
  // elements are refused on loading: no command comes near either, and a reader
  // must not spend unbounded memory on what the network sends.
  static constexpr int MaxDepth = 32;
  static constexpr int MaxElements = 100000;

  explicit TXMLReader(std::string &Stream);
  ~TXMLReader() override;

  void Reset() override;
  void Push() override;
  void Pop() override;
  void GoToRoot() override;

  // Parses the whole stream, with or without a byte-order mark. Raises EStreamError
  // for a document beyond MaxDepth or MaxElements.
  virtual void Load();
  // The first child element of the current node with that name; absent gives
  // false, 0, the zero date or the empty string.
  bool ReadBoolean(const std::string &Name) const;
  int32_t ReadInteger(const std::string &Name) const;
  double ReadFloat(const std::string &Name) const;
  TDateTime ReadDate(const std::string &Name) const;
  TDateTime ReadDateTime(const std::string &Name) const;
  TDateTime ReadTime(const std::string &Name) const;
  std::string ReadString(const std::string &Name) const;
  // True when the current node has a child element of that name.
  bool HasValue(const std::string &Name) const;
  void SelectNode(const std::string &Name);
  bool TrySelectNode(const std::string &Name);
  // Child nodes of the current node. A list read item by item (SelectChild 0, 1, 2,
  // ... of the same node, each between a push and a pop) costs one step per item:
  // the reader keeps its place in each list it walks.
  int ChildCount() const;
  void SelectChild(int Index);

private:
  // Where SelectChild last stopped among the children of Parent.
  struct TChildCursor {
    pugi::xml_node Parent;
    int Index = 0;
    pugi::xml_node Child;
  };

  bool FindText(const std::string &Name, std::string &Text) const;
  TChildCursor &CursorOf(pugi::xml_node Parent);
  void ForgetPlaces();

  pugi::xml_document FDocument;
  pugi::xml_node FRoot;
  pugi::xml_node FCurrent;
  std::vector<pugi::xml_node> FStack;
  // One cursor per list being walked (a list inside a list item keeps its own), at
  // most MaxDepth, the oldest given up first.
  std::vector<TChildCursor> FCursors;
  mutable pugi::xml_node FCountedNode;
  mutable int FCount = 0;
};

class TCommandWriter : public TXMLWriter {
public:
  using TXMLWriter::TXMLWriter;

  void SetCommand(TXMLCommand Value) { FCommand = Value; }
  void SetSuccess(bool Value) { FSuccess = Value; }
  void SetMessage(const std::string &Value) { FMessage = Value; }
  TXMLCommand Command() const { return FCommand; }
  bool Success() const { return FSuccess; }
  const std::string &Message() const { return FMessage; }

  // Adds the trailer ("command", "status") and serialises.
  void Save() override;

private:
  TXMLCommand FCommand = XmlInvalidCommand;
  bool FSuccess = false;
  std::string FMessage;
};

class TCommandReader : public TXMLReader {
public:
  using TXMLReader::TXMLReader;

  // Parses, reads the trailer and leaves the document element current.
  void Load() override;
  TXMLCommand Command() const { return FCommand; }
  bool Success() const { return FSuccess; }
  const std::string &Message() const { return FMessage; }

private:
  TXMLCommand FCommand = XmlInvalidCommand;
  bool FSuccess = false;
  std::string FMessage;
};
