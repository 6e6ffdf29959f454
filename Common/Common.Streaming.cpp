/*
 * Writes command documents as text straight into a string and reads them back through a parsed
 * tree. The writer appends to a body buffer, and a list of open elements records which end tags
 * are still owed; moving the current node writes nothing until the next value or node, which first
 * ends whatever lies below it. The reader parses the whole stream, checks its bounds and then
 * answers lookups relative to its current node. The command classes add the trailer: all values
 * must be written before Save, and Load must succeed before anything is read.
 */
#include "Common.Streaming.h"

#include "Common.Types.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>

namespace {

// Indexed by the numeric value of TXMLCommand, so the order must follow the enum exactly. A name
// inserted out of place would shift the ones after it, and those commands would travel under the
// wrong names.
const std::array<const char *, 24> CommandNames = {
    "XmlInvalidCommand",    "XmlSessionSetup",    "XmlSetSettings",
    "XmlGetPeriodInfo",     "XmlGetPeriodData",   "XmlGetAlerts",
    "XmlSetAlerts",         "XmlTestAlert",       "XmlGetStatus",
    "XmlRunTest",           "XmlReset",           "XmlGetLatency",
    "XmlGetFamilyDowntime", "XmlGetTargets",      "XmlGetResponsiveness",
    "XmlGetDataBudget",     "XmlSetDataBudget",   "XmlGetAlertFeatures",
    "XmlGetPingSchedule",   "XmlGetAlertHistory", "XmlGetPath",
    "XmlGetOutages",        "XmlGetPathStats",    "XmlGetDnsStats"};

} // namespace

bool IsLaterCommand(TXMLCommand Command) {
  // The commands are listed one by one, not as a range of the enum, so a command added to the enum
  // counts as a first-release command until it is named here too.
  return Command == XmlGetLatency || Command == XmlGetFamilyDowntime || Command == XmlGetTargets ||
         Command == XmlGetResponsiveness || Command == XmlGetDataBudget ||
         Command == XmlSetDataBudget || Command == XmlGetAlertFeatures ||
         Command == XmlGetPingSchedule || Command == XmlGetAlertHistory || Command == XmlGetPath ||
         Command == XmlGetOutages || Command == XmlGetPathStats || Command == XmlGetDnsStats;
}

namespace {

// Every kind of line break becomes CR LF.
std::string WithCrLf(const std::string &Text) {
  std::string Result;
  Result.reserve(Text.size());
  for (size_t I = 0; I < Text.size(); ++I) {
    if (Text[I] == '\r') {
      // The LF of an existing pair is skipped together with its CR, so "a\r\nb" keeps one break
      // instead of getting two.
      if (I + 1 < Text.size() && Text[I + 1] == '\n')
        ++I;
      Result += "\r\n";
    } else if (Text[I] == '\n') {
      Result += "\r\n";
    } else {
      Result += Text[I];
    }
  }
  return Result;
}

// All text below Node in document order, without recursion (nesting is bounded
// on loading, but the walk should not depend on it).
void AppendText(pugi::xml_node Node, std::string &Text) {
  pugi::xml_node Child = Node.first_child();
  while (Child) {
    if (Child.type() == pugi::node_pcdata || Child.type() == pugi::node_cdata)
      Text += Child.value();
    // An element without children has no text and falls through to the step to its sibling.
    if (Child.type() == pugi::node_element && Child.first_child()) {
      Child = Child.first_child();
      continue;
    }
    // Climbs from the last child of a level to the nearest ancestor with a sibling, but not past
    // Node, or the walk would go on into Node's own siblings. For "x<b>y</b>z" it collects x,
    // enters b, collects y, climbs back to b and moves on to z, giving "xyz".
    while (Child && !Child.next_sibling() && Child != Node)
      Child = Child.parent();
    if (!Child || Child == Node)
      break;
    Child = Child.next_sibling();
  }
}

// Every element needs a '<' of its own, and one that is not self-closed a
// second for its end tag; a document with more than twice the limit of '<' is
// refused before the parser builds a node for each of them.
bool TooManyTags(const std::string &Stream) {
  // With MaxElements at 100000 the limit is 200016. This is only a rough filter: 150000
  // self-closed elements pass it and are caught by CheckBounds after parsing.
  return size_t(std::count(Stream.begin(), Stream.end(), '<')) >
         2 * size_t(TXMLReader::MaxElements) + 16;
}

// Checks the nesting and the number of elements of a parsed document.
void CheckBounds(const pugi::xml_document &Document) {
  int Elements = 0, Depth = 0;
  pugi::xml_node Node = Document.first_child();
  while (Node) {
    if (Node.type() == pugi::node_element) {
      if (++Elements > TXMLReader::MaxElements)
        throw EStreamError(
            Format("XML document holds more than %d elements", TXMLReader::MaxElements));
      // Depth counts the levels above Node, so the document element has depth 0 and is level 1.
      // With MaxDepth at 32, an element at depth 32 is refused.
      if (Depth + 1 > TXMLReader::MaxDepth)
        throw EStreamError(
            Format("XML document is nested deeper than %d levels", TXMLReader::MaxDepth));
    }
    if (Node.first_child()) {
      Node = Node.first_child();
      ++Depth;
      continue;
    }
    // After the last element the climb passes through the document node, which has neither sibling
    // nor parent; Node becomes null and the outer loop ends.
    while (Node && !Node.next_sibling()) {
      Node = Node.parent();
      --Depth;
    }
    if (Node)
      Node = Node.next_sibling();
  }
}

} // namespace

const char *XMLCommandName(TXMLCommand Command) {
  assert(size_t(Command) < CommandNames.size() && "Common.Streaming: command out of range");
  return CommandNames[size_t(Command)];
}

TXMLCommand XMLCommandByName(std::string_view Name) {
  for (size_t I = 0; I < CommandNames.size(); ++I)
    if (Name == CommandNames[I])
      return TXMLCommand(I);
  // An empty name also ends here, so a document without "command" looks the same as one with an
  // unknown command.
  return XmlInvalidCommand;
}

// --- TXMLWriter --------------------------------------------------------------

namespace {

const char *const ByteOrderMark = "\xEF\xBB\xBF";

// Escapes as the XML library does for element text: markup characters as
// entities, control characters other than tab and line breaks as two-digit
// character references. Text ends at the first NUL, as a C string would.
void AppendEscaped(std::string &Target, std::string_view Text) {
  for (char C : Text) {
    // Without the cast, bytes from 128 up could be negative where char is signed and would be
    // taken for control characters, which would break UTF-8 text.
    auto Byte = static_cast<unsigned char>(C);
    if (Byte == 0)
      return;
    if (Byte == '&')
      Target += "&amp;";
    else if (Byte == '<')
      Target += "&lt;";
    else if (Byte == '>')
      Target += "&gt;";
    else if (Byte < 32 && Byte != '\t' && Byte != '\n' && Byte != '\r') {
      // Two digits are enough for values below 32: byte 7 becomes "&#07;" and byte 27 becomes
      // "&#27;".
      const char Reference[] = {'&', '#', char('0' + Byte / 10), char('0' + Byte % 10), ';'};
      Target.append(Reference, sizeof Reference);
    } else
      Target += C;
  }
}

// Ends an element: "/>" when its start tag still lacks its '>', else the end tag.
void AppendEnd(std::string &Target, const std::string &Name, bool StartTagOpen) {
  if (StartTagOpen) {
    Target += "/>";
    return;
  }
  Target += "</";
  Target += Name;
  Target += '>';
}

} // namespace

TXMLWriter::TXMLWriter(std::string &Stream) : TXMLBaseIO(Stream) {}

TXMLWriter::~TXMLWriter() {
  assert(FStack.empty() && "Common.Streaming: Non-empty XML stack");
}

// The stream is left alone, and FLastSerial keeps counting, so a serial number is not used twice
// by one writer. Pushed places are dropped as well: no TXMLPushGuard may be alive here, since its
// Pop would meet an empty stack.
void TXMLWriter::Reset() {
  FBody.clear();
  FOpen.clear();
  FStartTagOpen = false;
  FCurrent = TNodeRef();
  FStack.clear();
}

void TXMLWriter::Push() {
  FStack.push_back(FCurrent);
}

void TXMLWriter::Pop() {
  assert(!FStack.empty() && "Common.Streaming: Pop without Push");
  // Only the reference moves back. The end tags of elements opened since the Push are written by
  // OpenCurrent when something is added next.
  FCurrent = FStack.back();
  FStack.pop_back();
}

void TXMLWriter::GoToRoot() {
  // Depth 0 stands for "root" itself, which is not in FOpen and is exempt from the serial check in
  // OpenCurrent.
  FCurrent = TNodeRef();
}

void TXMLWriter::Clear() {
  FStream.clear();
  Reset();
}

void TXMLWriter::CloseInnermost() {
  AppendEnd(FBody, FOpen.back().Name, FStartTagOpen);
  // Only the innermost element can lack its '>', because adding a child completes the parent's
  // start tag. The elements closed after it therefore get full end tags.
  FStartTagOpen = false;
  FOpen.pop_back();
}

void TXMLWriter::OpenCurrent() {
  while (FOpen.size() > FCurrent.Depth)
    CloseInnermost();
  // The current node must still be the open element at its depth. If "a" is pushed, "b" is then
  // added under "root" and "a" is popped, FOpen holds one element at depth 1, but with the serial
  // of "b". Writing on would put the value into the wrong element, so this throws.
  if (FOpen.size() < FCurrent.Depth ||
      (FCurrent.Depth > 0 && FOpen.back().Serial != FCurrent.Serial))
    throw std::logic_error("Common.Streaming: the current node is already complete");
  if (FStartTagOpen) {
    FBody += '>';
    FStartTagOpen = false;
  }
}

void TXMLWriter::AddNode(const std::string &Name) {
  OpenCurrent();
  FBody += '<';
  FBody += Name;
  FStartTagOpen = true;
  FOpen.push_back({Name, ++FLastSerial});
  // The size is taken after the push and so equals the depth of the new element. Serials start at
  // 1.
  FCurrent = {FOpen.size(), FLastSerial};
}

// Writes a complete element without entering it in FOpen, so the current node stays the same and
// the next value becomes its sibling. Name goes out unescaped and must already be a valid XML
// name.
void TXMLWriter::AddValue(const std::string &Name, std::string_view Text) {
  OpenCurrent();
  FBody += '<';
  FBody += Name;
  // AppendEscaped stops at a NUL, so text that starts with one would leave an empty element; it
  // gets the short form as well.
  if (Text.empty() || Text.front() == '\0') {
    FBody += "/>";
    return;
  }
  FBody += '>';
  AppendEscaped(FBody, Text);
  FBody += "</";
  FBody += Name;
  FBody += '>';
}

void TXMLWriter::WriteBoolean(const std::string &Name, bool Value) {
  AddValue(Name, Value ? "1" : "0");
}

void TXMLWriter::WriteInteger(const std::string &Name, int32_t Value) {
  // The longest value, -2147483648, takes 11 characters. std::to_chars adds no terminator, so the
  // length comes from the pointer it returns.
  char Buffer[16];
  AddValue(Name, std::string_view(Buffer, std::to_chars(Buffer, Buffer + sizeof Buffer, Value).ptr -
                                              Buffer));
}

void TXMLWriter::WriteInt64(const std::string &Name, int64_t Value) {
  AddValue(Name, std::to_string(Value));
}

void TXMLWriter::WriteCardinal(const std::string &Name, uint32_t Value) {
  AddValue(Name, std::to_string(Value));
}

void TXMLWriter::WriteUInt64(const std::string &Name, uint64_t Value) {
  AddValue(Name, std::to_string(Value));
}

void TXMLWriter::WriteFloat(const std::string &Name, double Value) {
  AddValue(Name, IsoFloatText(Value));
}

void TXMLWriter::WriteDate(const std::string &Name, TDateTime Value) {
  // AppendIsoDate adds to the end of the text, so the previous value has to go first.
  FScratch.clear();
  AppendIsoDate(FScratch, Value);
  AddValue(Name, FScratch);
}

void TXMLWriter::WriteDateTime(const std::string &Name, TDateTime Value) {
  FScratch.clear();
  AppendIsoDateTime(FScratch, Value);
  AddValue(Name, FScratch);
}

void TXMLWriter::WriteTime(const std::string &Name, TDateTime Value) {
  FScratch.clear();
  AppendIsoTime(FScratch, Value);
  AddValue(Name, FScratch);
}

void TXMLWriter::WriteString(const std::string &Name, const std::string &Value) {
  AddValue(Name, WithCrLf(Value));
}

// Appends to whatever the stream holds. A second document in the same buffer needs Clear first, or
// both would follow each other.
void TXMLWriter::Save() {
  FStream += ByteOrderMark;
  if (FBody.empty()) {
    FStream += "<root/>";
    return;
  }
  FStream += "<root>";
  FStream += FBody;
  // The elements still open end here, without changing what has been written.
  bool StartTagOpen = FStartTagOpen;
  for (auto Element = FOpen.rbegin(); Element != FOpen.rend(); ++Element) {
    AppendEnd(FStream, Element->Name, StartTagOpen);
    StartTagOpen = false;
  }
  FStream += "</root>";
}

// --- TXMLReader --------------------------------------------------------------

TXMLReader::TXMLReader(std::string &Stream) : TXMLBaseIO(Stream) {
  Reset();
}

TXMLReader::~TXMLReader() {
  assert(FStack.empty() && "Common.Streaming: Non-empty XML stack");
}

void TXMLReader::Reset() {
  // Saved nodes and cursors point into the tree, so they are dropped before it is freed. The fresh
  // "root" lets lookups before Load find nothing and return their defaults.
  FStack.clear();
  ForgetPlaces();
  FDocument.reset();
  FRoot = FDocument.append_child("root");
  FCurrent = FRoot;
}

void TXMLReader::Push() {
  FStack.push_back(FCurrent);
}

void TXMLReader::Pop() {
  assert(!FStack.empty() && "Common.Streaming: Pop without Push");
  FCurrent = FStack.back();
  FStack.pop_back();
}

void TXMLReader::GoToRoot() {
  FCurrent = FRoot;
}

void TXMLReader::Load() {
  Reset();
  if (FStream.empty())
    throw EStreamError("XML stream is empty");
  if (TooManyTags(FStream))
    throw EStreamError(Format("XML document holds more than %d elements", MaxElements));
  // Loading discards the tree made by Reset, so FRoot and FCurrent must be taken anew below. The
  // default options turn CR LF into LF, so strings come back with plain LF, and they drop comments
  // and blank text between elements, which would otherwise count as children.
  pugi::xml_parse_result Result = FDocument.load_buffer(FStream.data(), FStream.size(),
                                                        pugi::parse_default, pugi::encoding_utf8);
  // Tested before the general failure, because this status is one too; a document without any
  // element gets the same message as one with a wrong root.
  if (Result.status == pugi::status_no_document_element)
    throw EStreamError("Invalid root node");
  if (!Result)
    throw EStreamError(Format("XML parse error: %s at offset %lld", Result.description(),
                              static_cast<long long>(Result.offset)));
  CheckBounds(FDocument);
  FRoot = FDocument.document_element();
  if (!FRoot || std::strcmp(FRoot.name(), "root") != 0)
    throw EStreamError("Invalid root node");
  FCurrent = FRoot;
}

// Text is replaced only when the element exists; otherwise it keeps the caller's content. Of
// several elements with the same name the first one counts, and text inside nested elements is
// included.
bool TXMLReader::FindText(const std::string &Name, std::string &Text) const {
  pugi::xml_node Node = FCurrent.child(Name.c_str());
  if (!Node)
    return false;
  Text.clear();
  AppendText(Node, Text);
  return true;
}

bool TXMLReader::ReadBoolean(const std::string &Name) const {
  std::string Text;
  // The default applies only to an absent element. One that is present goes to the parser even
  // when empty, and text that cannot be converted throws. The other typed readers work the same
  // way.
  return FindText(Name, Text) && ParseIsoBoolean(Text);
}

int32_t TXMLReader::ReadInteger(const std::string &Name) const {
  std::string Text;
  return FindText(Name, Text) ? ParseIsoInteger(Text) : 0;
}

double TXMLReader::ReadFloat(const std::string &Name) const {
  std::string Text;
  return FindText(Name, Text) ? ParseIsoFloat(Text) : 0.0;
}

TDateTime TXMLReader::ReadDate(const std::string &Name) const {
  std::string Text;
  return FindText(Name, Text) ? ParseIsoDate(Text) : 0.0;
}

TDateTime TXMLReader::ReadDateTime(const std::string &Name) const {
  std::string Text;
  return FindText(Name, Text) ? ParseIsoDateTime(Text) : 0.0;
}

TDateTime TXMLReader::ReadTime(const std::string &Name) const {
  std::string Text;
  return FindText(Name, Text) ? ParseIsoTime(Text) : 0.0;
}

std::string TXMLReader::ReadString(const std::string &Name) const {
  std::string Text;
  FindText(Name, Text);
  return Text;
}

bool TXMLReader::HasValue(const std::string &Name) const {
  // Tells an absent element from one that holds 0, false or empty text, which the readers above
  // cannot do.
  return bool(FCurrent.child(Name.c_str()));
}

void TXMLReader::SelectNode(const std::string &Name) {
  if (!TrySelectNode(Name))
    throw EStreamError(Format("Node \"%s\" is not found", Name.c_str()));
}

bool TXMLReader::TrySelectNode(const std::string &Name) {
  pugi::xml_node Node = FCurrent.child(Name.c_str());
  // The current node stays where it was on failure, also when SelectNode turns this into an
  // exception.
  if (!Node)
    return false;
  FCurrent = Node;
  return true;
}

int TXMLReader::ChildCount() const {
  // Remembers only the node counted last, so a loop that tests ChildCount on each pass does not
  // count again unless another node is counted in between.
  if (FCountedNode == FCurrent)
    return FCount;
  int Count = 0;
  for (pugi::xml_node Child = FCurrent.first_child(); Child; Child = Child.next_sibling())
    ++Count;
  FCountedNode = FCurrent;
  FCount = Count;
  return Count;
}

// Node handles of a document that is reset or reloaded may come back for other nodes.
void TXMLReader::ForgetPlaces() {
  FCursors.clear();
  FCountedNode = pugi::xml_node();
  FCount = 0;
}

TXMLReader::TChildCursor &TXMLReader::CursorOf(pugi::xml_node Parent) {
  for (TChildCursor &Cursor : FCursors)
    if (Cursor.Parent == Parent)
      return Cursor;
  // Gives up the cursor created first, not the one used least recently. The returned reference
  // holds only until the next call, since erasing or adding can move the elements.
  if (FCursors.size() >= size_t(MaxDepth))
    FCursors.erase(FCursors.begin());
  FCursors.push_back({Parent, 0, Parent.first_child()});
  return FCursors.back();
}

void TXMLReader::SelectChild(int Index) {
  if (Index < 0)
    throw EStreamError(Format("Node \"%d\" is not found", Index));
  TChildCursor &Cursor = CursorOf(FCurrent);
  // Forward from where the last call stopped, back by sibling when that is nearer than
  // the first child, else from the first child.
  if (!Cursor.Child || Index < Cursor.Index / 2) {
    Cursor.Index = 0;
    Cursor.Child = FCurrent.first_child();
  }
  while (Cursor.Child && Cursor.Index > Index) {
    Cursor.Child = Cursor.Child.previous_sibling();
    --Cursor.Index;
  }
  while (Cursor.Child && Cursor.Index < Index) {
    Cursor.Child = Cursor.Child.next_sibling();
    ++Cursor.Index;
  }
  if (!Cursor.Child)
    throw EStreamError(Format("Node \"%d\" is not found", Index));
  // The next index would now refer to the children of this item, hence the push before and the pop
  // after each item.
  FCurrent = Cursor.Child;
}

// --- TCommandWriter / TCommandReader -----------------------------------------

void TCommandWriter::Save() {
  // The trailer goes into the body like other values, so Save must be called once per document,
  // after command, success and message are set. GoToRoot makes the next write end any element
  // still open.
  GoToRoot();
  WriteString("command", XMLCommandName(FCommand));
  GoToRoot();
  AddNode("status");
  WriteBoolean("value", FSuccess);
  WriteString("message", FMessage);
  GoToRoot();
  TXMLWriter::Save();
}

void TCommandReader::Load() {
  TXMLReader::Load();
  GoToRoot();
  // Read before SelectNode moves into "status". A missing "status" throws, while a missing "value"
  // inside it reads as failure.
  FCommand = XMLCommandByName(ReadString("command"));
  SelectNode("status");
  FSuccess = ReadBoolean("value");
  FMessage = ReadString("message");
  GoToRoot();
}
