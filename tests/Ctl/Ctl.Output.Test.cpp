// What vtrctl prints of an agent's text: a table never carries a control character to
// the terminal, and CSV never hands a spreadsheet a formula, while ordinary text and
// numbers keep every byte.

#include "Ctl.Output.h"

#include <gtest/gtest.h>

#include <sstream>

using nlohmann::ordered_json;

namespace {

std::string Printed(const ordered_json &Result, TCtlFormat Format) {
  std::ostringstream Out;
  PrintResult(Result, Format, Out);
  return Out.str();
}

} // namespace

TEST(CtlOutput, PrintableTextReplacesControlCharactersAndBrokenUtf8) {
  struct TCase {
    std::string Text, Printable;
  } Cases[] = {
      {"plain text", "plain text"},
      {"Z\xC3\xBCrich \xE2\x82\xAC \xF0\x9F\x98\x80",
       "Z\xC3\xBCrich \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"\x1B[2J\x1B[31mred", "?[2J?[31mred"},       // ESC: CSI sequences
      {"\x1B]0;owned\x07title", "?]0;owned?title"}, // OSC with BEL
      {"tab\there\r\nline", "tab?here??line"},      // C0 breaks the table too
      {std::string("nul\0byte", 8), "nul?byte"},    // NUL
      {"del\x7F", "del?"},                          // DEL
      {"csi\xC2\x9B"
       "2J",
       "csi?2J"}, // C1 CSI as UTF-8
      {"\xC2\x9D"
       "8;;http://x\xC2\x9C",
       "?8;;http://x?"}, // C1 OSC and ST
      {"raw\x9B"
       "1m",
       "raw?1m"},                                  // a lone C1 byte is not UTF-8
      {"\xC0\xAF overlong", "?? overlong"},        // overlong '/'
      {"\xED\xA0\x80 surrogate", "??? surrogate"}, // UTF-16 surrogate
      {"cut \xE2\x82", "cut ??"},                  // sequence cut short
  };
  for (const TCase &C : Cases)
    EXPECT_EQ(PrintableText(C.Text), C.Printable) << C.Text;
}

TEST(CtlOutput, CsvFieldNeutralisesFormulasInTextOnly) {
  struct TCase {
    std::string Text;
    bool IsText;
    std::string Field;
  } Cases[] = {
      {"plain", true, "plain"},
      {"a,b", true, "\"a,b\""},
      {"say \"hi\"", true, "\"say \"\"hi\"\"\""},
      {"=HYPERLINK(\"http://x\")", true, "\"'=HYPERLINK(\"\"http://x\"\")\""},
      {"=1+2", true, "'=1+2"},
      {"+cmd|' /C calc'!A0", true, "'+cmd|' /C calc'!A0"},
      {"-2+3", true, "'-2+3"},
      {"@SUM(A1:A2)", true, "'@SUM(A1:A2)"},
      {"\t=1", true, "'\t=1"},
      {"\r=1", true, "\"'\r=1\""},
      {"a=1", true, "a=1"}, // only the first character counts
      {"-5", false, "-5"},  // a number stays a number
      {"-1.5E-7", false, "-1.5E-7"},
      {"2026-11-02", true, "2026-11-02"},
  };
  for (const TCase &C : Cases)
    EXPECT_EQ(CsvField(C.Text, C.IsText), C.Field) << C.Text;
}

TEST(CtlOutput, TableAndCsvOfHostileRowsAgainstOrdinaryOnes) {
  const ordered_json Rows =
      ordered_json::parse(R"([{"name":"office","delta":-5,"note":"=1+2"},)"
                          R"({"name":"\u001b]0;x\u0007lab","delta":7,"note":"@A1"}])");
  EXPECT_EQ(Printed(Rows, TCtlFormat::Table), "name       delta  note\n"
                                              "office     -5     =1+2\n"
                                              "?]0;x?lab  7      @A1\n");
  EXPECT_EQ(Printed(Rows, TCtlFormat::Csv), "name,delta,note\r\n"
                                            "office,-5,'=1+2\r\n"
                                            "\x1B]0;x\x07lab,7,'@A1\r\n");
  // A column name comes from the agent too (the keys of its alert list).
  const ordered_json Keys = ordered_json::parse(R"({"=evil\u001b":1})");
  EXPECT_EQ(Printed(Keys, TCtlFormat::Table), "=evil?  1\n");
  EXPECT_EQ(Printed(Keys, TCtlFormat::Csv), "'=evil\x1B\r\n1\r\n");
}
