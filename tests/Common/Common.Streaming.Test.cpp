/*
 * Pins the XML text exchanged as commands and answers, byte for byte, and how it is read back.
 * Writers append to a string and keep a current node, which AddNode moves inwards and GoToRoot,
 * Pop or the end of a TXMLPushGuard moves back; Save completes the document. Readers need Load
 * first, then move with SelectNode and SelectChild under the same guards. Bad input is expected to
 * raise EStreamError with an exact message, which StreamErrorOf turns into a string to compare.
 */
#include "Common.Streaming.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <sstream>

namespace {

const std::string Bom = "\xEF\xBB\xBF";

// An action that does not throw gives a text of its own, so a missing error shows up as a plain
// mismatch. Exceptions of other types pass through and fail the test.
std::string StreamErrorOf(const std::function<void()> &Action) {
  try {
    Action();
  } catch (const EStreamError &E) {
    return E.what();
  }
  return "(no error)";
}

} // namespace

TEST(Streaming, RequestFrameIsExactBytes) {
  std::string Stream = "left over";
  TCommandWriter Writer(Stream);
  // The string held text before the writer got it; without Clear the expected frame would not
  // start with the byte order mark.
  Writer.Clear();
  // The command is set before the dates but stands after them in the frame, together with the
  // status, so the order of these calls does not shape the text.
  Writer.SetCommand(XmlGetPeriodInfo);
  Writer.GoToRoot();
  Writer.WriteDate("date-lo", MakeDate(2024, 5, 1));
  Writer.WriteDate("date-hi", MakeDate(2024, 5, 31));
  Writer.Save();
  EXPECT_EQ(Stream, Bom + "<root><date-lo>2024-05-01</date-lo><date-hi>2024-05-31</date-hi>"
                          "<command>XmlGetPeriodInfo</command>"
                          "<status><value>0</value><message/></status></root>");
}

TEST(Streaming, AnswerWithGroupsListsAndLineBreaks) {
  std::string Stream;
  TCommandWriter Writer(Stream);
  {
    // The guard brings the writer back to the root at the end of the block; without it the speed
    // list below would land inside settings.
    TXMLPushGuard Group(Writer);
    Writer.AddNode("settings");
    Writer.WriteBoolean("speed", true);
    Writer.WriteInteger("ping", -10);
  }
  {
    TXMLPushGuard List(Writer);
    Writer.AddNode("speed");
  }
  // The text holds all three kinds of line break. Each is written as CR LF, and the reader gives
  // each back as a single LF.
  Writer.WriteString("text", "a\nb\r\nc\rd <&>");
  Writer.SetCommand(XmlSessionSetup);
  Writer.SetSuccess(true);
  Writer.Save();
  EXPECT_EQ(Stream, Bom + "<root><settings><speed>1</speed><ping>-10</ping></settings>"
                          "<speed/><text>a\r\nb\r\nc\r\nd &lt;&amp;&gt;</text>"
                          "<command>XmlSessionSetup</command>"
                          "<status><value>1</value><message/></status></root>");

  TCommandReader Reader(Stream);
  Reader.Load();
  EXPECT_EQ(Reader.Command(), XmlSessionSetup);
  EXPECT_TRUE(Reader.Success());
  EXPECT_EQ(Reader.ReadString("text"), "a\nb\nc\nd <&>");
  // SelectNode moves the reader, so each visit is enclosed in Push and Pop. Otherwise "settings"
  // would be looked for inside "speed".
  Reader.Push();
  Reader.SelectNode("speed");
  EXPECT_EQ(Reader.ChildCount(), 0);
  Reader.Pop();
  Reader.Push();
  Reader.SelectNode("settings");
  EXPECT_TRUE(Reader.ReadBoolean("speed"));
  EXPECT_EQ(Reader.ReadInteger("ping"), -10);
  Reader.Pop();
}

// The writer produces text itself; the XML library's serialisation of the same
// tree is the reference for every byte, including escapes and empty elements.
TEST(Streaming, WriterMatchesTheXmlLibrary) {
  // Starts at 1 because a zero byte ends the text; that case has a string of its own below.
  std::string AllBytes;
  for (int Byte = 1; Byte < 256; ++Byte)
    if (Byte != '\n' && Byte != '\r') // line breaks are the subject of their own test
      AllBytes += char(Byte);
  // The length of 9 keeps the zero byte and what follows it in the string, which a plain literal
  // would cut off before the writer sees it.
  const std::string Texts[] = {"", "plain", AllBytes, std::string("cut\0after", 9),
                               "<&>\t\x01\x1f\x7f\xff"};

  pugi::xml_document Expected;
  pugi::xml_node Root = Expected.append_child("root");
  auto AddText = [](pugi::xml_node Parent, const char *Name, const std::string &Text) {
    pugi::xml_node Node = Parent.append_child(Name);
    // An empty value gets no text node, so that the library writes the short form <text/> that the
    // writer is expected to give.
    if (!Text.empty())
      Node.append_child(pugi::node_pcdata).set_value(Text.c_str());
  };

  std::string Stream;
  TXMLWriter Writer(Stream);
  for (const std::string &Text : Texts) {
    Writer.WriteString("text", Text);
    // The reference ends at the zero byte, as the writer's text must. Without such a byte, find
    // gives npos and substr keeps the whole text.
    AddText(Root, "text", Text.substr(0, Text.find('\0')));
  }
  {
    // A group, an empty group inside it, a list of items, then back to the group.
    TXMLPushGuard Group(Writer);
    Writer.AddNode("group");
    pugi::xml_node ExpectedGroup = Root.append_child("group");
    {
      TXMLPushGuard Empty(Writer);
      Writer.AddNode("empty");
      ExpectedGroup.append_child("empty");
    }
    {
      TXMLPushGuard List(Writer);
      Writer.AddNode("list");
      pugi::xml_node ExpectedList = ExpectedGroup.append_child("list");
      for (int Item = 0; Item < 3; ++Item) {
        TXMLPushGuard ItemGuard(Writer);
        Writer.AddNode("item");
        Writer.WriteInteger("n", Item);
        AddText(ExpectedList.append_child("item"), "n", std::to_string(Item));
      }
    }
    Writer.WriteDate("day", MakeDate(2025, 6, 1));
    AddText(ExpectedGroup, "day", "2025-06-01");
  }
  // A node still open when the document is saved.
  Writer.AddNode("open");
  Writer.AddNode("inner");
  Root.append_child("open").append_child("inner");
  Writer.GoToRoot();
  Writer.Save();

  std::ostringstream Reference;
  // The raw format writes no indentation, so the tab has no effect; the flags also leave out the
  // declaration and add the byte order mark.
  Expected.save(Reference, "\t",
                pugi::format_raw | pugi::format_no_declaration | pugi::format_write_bom,
                pugi::encoding_utf8);
  EXPECT_EQ(Stream, Reference.str());

  std::string Empty;
  TXMLWriter EmptyWriter(Empty);
  EmptyWriter.Save();
  EXPECT_EQ(Empty, Bom + "<root/>");
}

TEST(Streaming, WriterRefusesToReopenACompletedNode) {
  std::string Stream;
  TXMLWriter Writer(Stream);
  Writer.AddNode("first");
  // Push remembers a place inside "first", which is still open at this point. Writing "after" at
  // the root ends that element in the text, so Pop can return to the place but nothing can be
  // added there any more.
  Writer.Push();
  Writer.GoToRoot();
  Writer.WriteInteger("after", 1); // completes "first"
  Writer.Pop();
  EXPECT_THROW(Writer.WriteInteger("late", 2), std::logic_error);
  // Moving back before anything else is written is fine.
  Writer.Reset();
  // The same moves without a write in between: "first" has not been ended, so the value still goes
  // inside it.
  Writer.AddNode("first");
  Writer.Push();
  Writer.GoToRoot();
  Writer.Pop();
  Writer.WriteInteger("inside", 1);
  Writer.Save();
  EXPECT_EQ(Stream, Bom + "<root><first><inside>1</inside></first></root>");
}

TEST(Streaming, ReaderAcceptsDocumentsWithAndWithoutBom) {
  for (std::string Prefix : {std::string(), Bom}) {
    // The status value is a word instead of a digit, and the message is split into plain text and
    // CDATA, which must be joined to "mx".
    std::string Stream =
        Prefix + "<root>\n  <n>5</n><e></e><list><item><v>1</v></item><item><v>2</v></item></list>"
                 "<command>XmlGetStatus</command><status><value>TRUE</value><message>m<![CDATA[x]]>"
                 "</message></status></root>";
    TCommandReader Reader(Stream);
    Reader.Load();
    EXPECT_EQ(Reader.Command(), XmlGetStatus);
    EXPECT_TRUE(Reader.Success());
    EXPECT_EQ(Reader.Message(), "mx");
    EXPECT_EQ(Reader.ReadInteger("n"), 5);
    EXPECT_EQ(Reader.ReadString("e"), "");
    Reader.SelectNode("list");
    ASSERT_EQ(Reader.ChildCount(), 2);
    Reader.Push();
    // Children are counted from 0, so this is the second item, and with two items index 2 is the
    // first that fails.
    Reader.SelectChild(1);
    EXPECT_EQ(Reader.ReadInteger("v"), 2);
    Reader.Pop();
    EXPECT_EQ(StreamErrorOf([&] { Reader.SelectChild(2); }), "Node \"2\" is not found");
  }
}

TEST(Streaming, FrameErrors) {
  // A stream with no bytes and one with only the byte order mark give different errors. Offset 43
  // in the mismatch case is the name in the closing root tag: 41 characters up to the end of
  // <status>, then two for the bracket and slash.
  struct {
    std::string Body;
    std::string Error;
  } Cases[] = {
      {"", "XML stream is empty"},
      {Bom, "Invalid root node"},
      {"<Root><command>XmlReset</command><status/></Root>", "Invalid root node"},
      {"<root><command>XmlReset</command></root>", "Node \"status\" is not found"},
      {"<root><command>XmlReset</command><status></root>",
       "XML parse error: Start-end tags mismatch at offset 43"},
      {"not xml", "Invalid root node"},
  };
  for (const auto &C : Cases) {
    std::string Stream = C.Body;
    TCommandReader Reader(Stream);
    EXPECT_EQ(StreamErrorOf([&] { Reader.Load(); }), C.Error) << C.Body;
  }
}

TEST(Streaming, CommandNamesAreExact) {
  // Relies on the command numbers having no gaps between XmlInvalidCommand and XmlReset. A new
  // command after XmlReset would not be covered until this limit is moved.
  for (int I = XmlInvalidCommand; I <= XmlReset; ++I)
    EXPECT_EQ(XMLCommandByName(XMLCommandName(TXMLCommand(I))), TXMLCommand(I));
  EXPECT_EQ(XMLCommandByName("xmlGetStatus"), XmlInvalidCommand);
  EXPECT_EQ(XMLCommandByName("XmlGetStatus "), XmlInvalidCommand);
  // An unknown command name is no load error: the frame is read, and the caller has to check for
  // XmlInvalidCommand. An empty status counts as no success with an empty message.
  std::string Stream = "<root><command>XMLGETSTATUS</command><status/></root>";
  TCommandReader Reader(Stream);
  Reader.Load();
  EXPECT_EQ(Reader.Command(), XmlInvalidCommand);
  EXPECT_FALSE(Reader.Success());
  EXPECT_EQ(Reader.Message(), "");
}

TEST(Streaming, WrittenTextForms) {
  std::string Stream;
  TXMLWriter Writer(Stream);
  Writer.WriteFloat("a", 0.25);
  Writer.WriteFloat("b", 1500000.5);
  Writer.WriteFloat("c", 0.00001);
  Writer.WriteFloat("d", 1.5e20);
  Writer.WriteFloat("e", -2);
  // A third is written with 15 significant digits, so a double does not always come back bit for
  // bit.
  Writer.WriteFloat("f", 1.0 / 3);
  Writer.WriteDateTime("g", EncodeDateTime({2024, 5, 1, 9, 5, 3, 0}));
  // Milliseconds are left out of written times: 58.400 seconds becomes 58.
  Writer.WriteTime("h", MakeTime(23, 59, 58, 400));
  // Zero is written as the date it stands for, not as an empty element.
  Writer.WriteDate("i", 0);
  Writer.WriteDateTime("j", 0);
  Writer.WriteInt64("k", -9000000000LL);
  // The values here and in the next line are above the signed range of their size, so a conversion
  // to a signed type would show as a negative number.
  Writer.WriteCardinal("l", 4000000000U);
  Writer.WriteUInt64("m", 18000000000000000000ULL);
  Writer.WriteBoolean("n", false);
  Writer.WriteString("o", "");
  Writer.Save();
  EXPECT_EQ(Stream, Bom + "<root><a>0.25</a><b>1500000.5</b><c>1E-5</c><d>1.5E20</d><e>-2</e>"
                          "<f>0.333333333333333</f><g>2024-05-01T09:05:03</g><h>23:59:58</h>"
                          "<i>1899-12-30</i><j>1899-12-30T00:00:00</j><k>-9000000000</k>"
                          "<l>4000000000</l><m>18000000000000000000</m><n>0</n><o/></root>");
}

TEST(Streaming, RefusedTextFormsNameTheText) {
  struct {
    const char *Name;
    std::string Text;
    std::string Error;
  } Cases[] = {
      {"bool", "yes", "\"yes\" is not a valid ISO boolean."},
      {"bool", "", "\"\" is not a valid ISO boolean."},
      {"int", "12a", "'12a' is not a valid integer value"},
      {"int", "2147483648", "'2147483648' is not a valid integer value"},
      {"int", "1.0", "'1.0' is not a valid integer value"},
      {"float", "1,5", "\"1,5\" is not a valid ISO float."},
      {"float", "", "\"\" is not a valid ISO float."},
      {"date", "2024-02-30", "\"2024-02-30\" is not a valid ISO date."},
      {"date", "2024-0501", "\"2024-0501\" is not a valid ISO date."},
      {"date", "24-05-01", "\"24-05-01\" is not a valid ISO date."},
      {"datetime", "2024-05-01", "\"2024-05-01\" is not a valid ISO datetime."},
      {"datetime", "2024-05-01X09:00", "\"2024-05-01X09:00\" is not a valid ISO datetime."},
      {"time", "24:00:00", "\"24:00:00\" is not a valid ISO time."},
      {"time", "9:05", "\"9:05\" is not a valid ISO time."},
      {"time", "09:5", "\"09:5\" is not a valid ISO time."},
  };
  for (const auto &C : Cases) {
    // The text goes in without escapes, so a case must not contain markup characters.
    std::string Stream = "<root><v>" + C.Text + "</v></root>";
    TXMLReader Reader(Stream);
    Reader.Load();
    std::string Kind = C.Name;
    // The read must happen inside the lambda, because the values are parsed when they are asked
    // for and not by Load. A name not listed in the chain is read as a time.
    std::string Error = StreamErrorOf([&] {
      if (Kind == "bool")
        Reader.ReadBoolean("v");
      else if (Kind == "int")
        Reader.ReadInteger("v");
      else if (Kind == "float")
        Reader.ReadFloat("v");
      else if (Kind == "date")
        Reader.ReadDate("v");
      else if (Kind == "datetime")
        Reader.ReadDateTime("v");
      else
        Reader.ReadTime("v");
    });
    EXPECT_EQ(Error, C.Error) << C.Name << " " << C.Text;
  }
}

TEST(Streaming, AbsentValuesGiveDefaults) {
  std::string Stream = "<root><present>1</present></root>";
  TXMLReader Reader(Stream);
  Reader.Load();
  EXPECT_FALSE(Reader.ReadBoolean("absent"));
  EXPECT_EQ(Reader.ReadInteger("absent"), 0);
  EXPECT_EQ(Reader.ReadFloat("absent"), 0.0);
  EXPECT_EQ(Reader.ReadDate("absent"), 0.0);
  EXPECT_EQ(Reader.ReadDateTime("absent"), 0.0);
  EXPECT_EQ(Reader.ReadTime("absent"), 0.0);
  EXPECT_EQ(Reader.ReadString("absent"), "");
  // TrySelectNode reports a missing node by its result, while SelectNode throws. After the failed
  // try the reader is still at the root, as the next line shows by finding "present".
  EXPECT_FALSE(Reader.TrySelectNode("absent"));
  EXPECT_TRUE(Reader.ReadBoolean("present"));
  EXPECT_EQ(StreamErrorOf([&] { Reader.SelectNode("absent"); }), "Node \"absent\" is not found");
}

namespace {

// An answer whose list "items" holds Count items numbered 0, 1, ..., each with a list
// "parts" of two parts with the values 2n and 2n + 1.
std::string NumberedList(int Count) {
  std::string Stream;
  TCommandWriter Writer(Stream);
  {
    TXMLPushGuard List(Writer);
    Writer.AddNode("items");
    for (int I = 0; I < Count; ++I) {
      // Returns to "items" after each round, also from inside "parts", which has no guard of its
      // own. Without it each item would be nested in the one before.
      TXMLPushGuard Item(Writer);
      Writer.AddNode("item");
      Writer.WriteInteger("n", I);
      Writer.AddNode("parts");
      for (int V : {2 * I, 2 * I + 1}) {
        TXMLPushGuard Part(Writer);
        Writer.AddNode("part");
        Writer.WriteInteger("v", V);
      }
    }
  }
  Writer.SetSuccess(true);
  Writer.Save();
  return Stream;
}

} // namespace

// Walking a list keeps its place, also with a list inside each item and out of order.
TEST(Streaming, ListItemsAreSelectedInAnyOrderAndInNestedLists) {
  std::string Stream = NumberedList(1000);
  TCommandReader Reader(Stream);
  Reader.Load();
  TXMLPushGuard List(Reader);
  Reader.SelectNode("items");
  ASSERT_EQ(Reader.ChildCount(), 1000);
  // n * 1 000 000 plus the values of its parts, the parts read last to first.
  const auto ItemAt = [&Reader](int Index) {
    TXMLPushGuard Item(Reader);
    Reader.SelectChild(Index);
    int Sum = Reader.ReadInteger("n") * 1000000;
    TXMLPushGuard Parts(Reader);
    Reader.SelectNode("parts");
    for (int P = Reader.ChildCount() - 1; P >= 0; --P) {
      TXMLPushGuard Part(Reader);
      Reader.SelectChild(P);
      Sum += Reader.ReadInteger("v");
    }
    return Sum;
  };
  // Parts 2n and 2n + 1 add up to 4n + 1, so item 999 gives 999003997, which still fits an int.
  // The order mixes steps forward, steps back, jumps and a repeated visit.
  for (int Index : {0, 1, 2, 999, 998, 500, 499, 501, 3, 0, 999})
    EXPECT_EQ(ItemAt(Index), Index * 1000000 + 4 * Index + 1) << Index;
  for (int Index = 0; Index < 1000; ++Index)
    ASSERT_EQ(ItemAt(Index), Index * 1000000 + 4 * Index + 1) << Index;
  // One past the end and one before the start. The guard is inside the lambda, so the place is
  // restored while the exception passes.
  for (int Index : {1000, -1})
    EXPECT_EQ(StreamErrorOf([&] {
                TXMLPushGuard Item(Reader);
                Reader.SelectChild(Index);
              }),
              "Node \"" + std::to_string(Index) + "\" is not found");
  EXPECT_EQ(ItemAt(999), 999 * 1000000 + 4 * 999 + 1) << "after a miss";
}

// The limit of elements leaves room for 99 000 items in one list, each read once.
TEST(Streaming, ListOfNinetyNineThousandItemsIsReadWhole) {
  std::string Stream = "<root><list>";
  // Only the last item holds a number; the others are empty and read as 0. The sum is 7 only if
  // the walk gets to the very last item.
  for (int I = 0; I < 99000; ++I)
    Stream += I == 98999 ? "<i><n>7</n></i>" : "<i/>";
  Stream += "</list><command>XmlGetTargets</command><status><value>1</value></status></root>";
  TCommandReader Reader(Stream);
  Reader.Load();
  {
    TXMLPushGuard List(Reader);
    Reader.SelectNode("list");
    const int Count = Reader.ChildCount();
    ASSERT_EQ(Count, 99000);
    int Sum = 0;
    for (int I = 0; I < Count; ++I) {
      TXMLPushGuard Item(Reader);
      Reader.SelectChild(I);
      Sum += Reader.ReadInteger("n");
    }
    EXPECT_EQ(Sum, 7);
  }
  // A reload forgets the places of the old document.
  Stream = NumberedList(3);
  Reader.Load();
  TXMLPushGuard List(Reader);
  Reader.SelectNode("items");
  EXPECT_EQ(Reader.ChildCount(), 3);
  TXMLPushGuard Item(Reader);
  Reader.SelectChild(2);
  EXPECT_EQ(Reader.ReadInteger("n"), 2);
}
