/*
 * Turns a JSON result into text on a stream. PrintResult picks the path: JSON is dumped directly,
 * while CSV and table output first build a TGrid, which flattens nested objects and collects the
 * union of columns. Table cells pass through PrintableText before their widths are measured, so
 * the padding fits the text that is shown. CSV cells go through CsvField instead, which quotes
 * control characters such as line breaks rather than replacing them. No state is kept between
 * calls.
 */
#include "Ctl.Output.h"

#include <algorithm>
#include <stdexcept>
#include <string_view>
#include <vector>

using nlohmann::ordered_json;

namespace {

using TRecord = std::vector<std::pair<std::string, ordered_json>>;

// Walks the object depth first, so {"a":{"b":1},"c":2} gives the cells a.b and c in that order.
// Arrays stay whole as one value, and an empty nested object adds no cell.
void Flatten(const ordered_json &Object, const std::string &Prefix, TRecord &Record) {
  for (const auto &[Key, Value] : Object.items()) {
    if (Value.is_object())
      Flatten(Value, Prefix + Key + ".", Record);
    else
      Record.emplace_back(Prefix + Key, Value);
  }
}

std::string CellText(const ordered_json &Value, const char *Missing) {
  if (Value.is_null())
    return Missing;
  if (Value.is_string())
    return Value.get<std::string>();
  // The replace handler puts U+FFFD for invalid UTF-8 inside arrays; the default handler would
  // throw.
  return Value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// The length of the UTF-8 sequence at Text[Pos] and its code point; 0 when the bytes
// there are no well-formed sequence (RFC 3629: no overlong forms, no surrogates,
// nothing above U+10FFFF).
size_t Utf8Sequence(std::string_view Text, size_t Pos, char32_t &CodePoint) {
  // char may be signed, and then the range tests below would see bytes from 0x80 up as negative
  // numbers.
  const auto Byte = [&](size_t I) { return static_cast<unsigned char>(Text[Pos + I]); };
  const unsigned char Lead = Byte(0);
  size_t Length = 0;
  // Low and High bound the second byte only; later bytes have the full range 0x80 to 0xBF.
  unsigned char Low = 0x80, High = 0xBF;
  if (Lead < 0x80) {
    CodePoint = Lead;
    return 1;
  }
  if (Lead >= 0xC2 && Lead <= 0xDF) {
    Length = 2;
    CodePoint = Lead & 0x1F;
  } else if (Lead >= 0xE0 && Lead <= 0xEF) {
    Length = 3;
    CodePoint = Lead & 0x0F;
    // After E0, a byte below A0 would encode a value under U+0800 that fits in two bytes; after
    // ED, one above 9F would give a surrogate.
    Low = Lead == 0xE0 ? 0xA0 : 0x80;
    High = Lead == 0xED ? 0x9F : 0xBF;
  } else if (Lead >= 0xF0 && Lead <= 0xF4) {
    Length = 4;
    CodePoint = Lead & 0x07;
    Low = Lead == 0xF0 ? 0x90 : 0x80;
    High = Lead == 0xF4 ? 0x8F : 0xBF;
  } else {
    return 0;
  }
  // Has to come before the loop, which reads up to Length bytes from Pos.
  if (Pos + Length > Text.size())
    return 0;
  for (size_t I = 1; I < Length; ++I) {
    const unsigned char Next = Byte(I);
    if (Next < (I == 1 ? Low : 0x80) || Next > (I == 1 ? High : 0xBF))
      return 0;
    // Each following byte adds six bits: C3 A9 starts as 3, then 3 * 64 + 0x29 = 233, which is
    // U+00E9.
    CodePoint = (CodePoint << 6) | (Next & 0x3F);
  }
  return Length;
}

// Tests code points, not bytes: 0x9B as a continuation byte of a letter passes, while C2 9B, which
// is U+009B, is caught.
bool IsControl(char32_t CodePoint) {
  return CodePoint < 0x20 || (CodePoint >= 0x7F && CodePoint <= 0x9F);
}

// Rows with the union of their columns, in the order the columns first appear.
struct TGrid {
  std::vector<std::string> Columns;
  std::vector<TRecord> Rows;

  explicit TGrid(const ordered_json &Result) {
    const auto Add = [this](const ordered_json &Object) {
      TRecord Record;
      Flatten(Object, "", Record);
      for (const auto &Cell : Record)
        if (std::find(Columns.begin(), Columns.end(), Cell.first) == Columns.end())
          Columns.push_back(Cell.first);
      Rows.push_back(std::move(Record));
    };
    // An element that is no object becomes a row with the single column "value", so lists of plain
    // values print as well.
    if (Result.is_array())
      for (const ordered_json &Row : Result)
        Add(Row.is_object() ? Row : ordered_json{{"value", Row}});
    else
      Add(Result);
  }

  // The row's value of Column; null when the row has none.
  const ordered_json *Value(size_t Row, const std::string &Column) const {
    // The pointer handed out refers into Rows and is valid only as long as the grid. Row must be
    // below Rows.size().
    for (const auto &[Name, Value] : Rows[Row])
      if (Name == Column)
        return &Value;
    return nullptr;
  }

  // A cell as a terminal shows it.
  std::string Cell(size_t Row, const std::string &Column, const char *Missing) const {
    const ordered_json *Found = Value(Row, Column);
    return Found ? PrintableText(CellText(*Found, Missing)) : Missing;
  }
};

// What a spreadsheet takes for the start of a formula (OWASP's list for CSV injection).
bool StartsLikeFormula(const std::string &Text) {
  return !Text.empty() && std::string_view("=+-@\t\r").find(Text.front()) != std::string_view::npos;
}

void PrintCsv(const TGrid &Grid, std::ostream &Out) {
  for (size_t I = 0; I < Grid.Columns.size(); ++I)
    Out << (I ? "," : "") << CsvField(Grid.Columns[I], true);
  Out << "\r\n";
  for (size_t Row = 0; Row < Grid.Rows.size(); ++Row) {
    for (size_t I = 0; I < Grid.Columns.size(); ++I) {
      const ordered_json *Value = Grid.Value(Row, Grid.Columns[I]);
      // Only JSON strings get the formula guard, so the number -5 stays -5 while the string "-5"
      // becomes '-5.
      const bool IsText = Value && Value->is_string();
      Out << (I ? "," : "") << CsvField(Value ? CellText(*Value, "") : "", IsText);
    }
    Out << "\r\n";
  }
}

// Widths count code points, so that names with accents still line up.
size_t DisplayWidth(const std::string &Text) {
  // Continuation bytes have the form 10xxxxxx; counting the others gives one per code point.
  return std::count_if(Text.begin(), Text.end(), [](char C) { return (C & 0xC0) != 0x80; });
}

// Goes over the lines twice, since a column's width is known only after its last cell. Lines may
// differ in length.
void PrintAligned(const std::vector<std::vector<std::string>> &Lines, std::ostream &Out) {
  std::vector<size_t> Widths;
  for (const auto &Line : Lines)
    for (size_t I = 0; I < Line.size(); ++I) {
      Widths.resize(std::max(Widths.size(), Line.size()));
      Widths[I] = std::max(Widths[I], DisplayWidth(Line[I]));
    }
  for (const auto &Line : Lines) {
    std::string Text;
    for (size_t I = 0; I < Line.size(); ++I) {
      Text += Line[I];
      // The last cell gets no padding, so lines have no trailing blanks. Elsewhere a two-character
      // cell in a column of width 4 gets 2 + 2 blanks.
      if (I + 1 < Line.size())
        Text += std::string(Widths[I] - DisplayWidth(Line[I]) + 2, ' ');
    }
    Out << Text << "\n";
  }
}

void PrintTable(const ordered_json &Result, const TGrid &Grid, std::ostream &Out) {
  std::vector<std::vector<std::string>> Lines;
  if (!Result.is_array()) {
    // One record reads best as "name  value" lines.
    for (const std::string &Column : Grid.Columns)
      Lines.push_back({PrintableText(Column), Grid.Cell(0, Column, "-")});
    return PrintAligned(Lines, Out);
  }
  Lines.emplace_back();
  for (const std::string &Column : Grid.Columns)
    Lines.back().push_back(PrintableText(Column));
  for (size_t Row = 0; Row < Grid.Rows.size(); ++Row) {
    std::vector<std::string> Line;
    for (const std::string &Column : Grid.Columns)
      Line.push_back(Grid.Cell(Row, Column, "-"));
    Lines.push_back(std::move(Line));
  }
  PrintAligned(Lines, Out);
}

} // namespace

TCtlFormat CtlFormatByName(const std::string &Name) {
  if (Name == "table")
    return TCtlFormat::Table;
  if (Name == "json")
    return TCtlFormat::Json;
  if (Name == "csv")
    return TCtlFormat::Csv;
  throw std::invalid_argument("Unknown output format " + Name + " (table, json or csv)");
}

void PrintResult(const ordered_json &Result, TCtlFormat Format, std::ostream &Out) {
  if (Format == TCtlFormat::Json) {
    Out << (Result.is_null() ? ordered_json{{"ok", true}} : Result)
               .dump(2, ' ', false, ordered_json::error_handler_t::replace)
        << "\n";
    return;
  }
  if (Result.is_null() || (Result.is_array() && Result.empty() && Format == TCtlFormat::Table))
    return;
  const TGrid Grid(Result);
  if (Format == TCtlFormat::Csv)
    return PrintCsv(Grid, Out);
  PrintTable(Result, Grid, Out);
}

std::string PrintableText(std::string_view Text) {
  std::string Result;
  Result.reserve(Text.size());
  for (size_t Pos = 0; Pos < Text.size();) {
    char32_t CodePoint = 0;
    const size_t Length = Utf8Sequence(Text, Pos, CodePoint);
    if (Length == 0 || IsControl(CodePoint))
      Result += '?';
    else
      Result.append(Text.substr(Pos, Length));
    // A malformed sequence is skipped one byte at a time, so a valid character right after a bad
    // byte is still recognised.
    Pos += Length == 0 ? 1 : Length;
  }
  return Result;
}

// RFC 4180: a field with a separator, a quote or a line break is quoted.
std::string CsvField(const std::string &Text, bool IsText) {
  // The guard goes in before the quoting test, so it ends up inside the quotes: =A1,B1 becomes
  // "'=A1,B1".
  const std::string Field = IsText && StartsLikeFormula(Text) ? "'" + Text : Text;
  if (Field.find_first_of(",\"\r\n") == std::string::npos)
    return Field;
  std::string Quoted = "\"";
  for (char C : Field)
    Quoted += C == '"' ? std::string("\"\"") : std::string(1, C);
  return Quoted + "\"";
}
