#include "Ctl.Output.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

using nlohmann::ordered_json;

namespace {

using TRecord = std::vector<std::pair<std::string, ordered_json>>;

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
  return Value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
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
    if (Result.is_array())
      for (const ordered_json &Row : Result)
        Add(Row.is_object() ? Row : ordered_json{{"value", Row}});
    else
      Add(Result);
  }

  std::string Cell(size_t Row, const std::string &Column, const char *Missing) const {
    for (const auto &[Name, Value] : Rows[Row])
      if (Name == Column)
        return CellText(Value, Missing);
    return Missing;
  }
};

// RFC 4180: a field with a separator, a quote or a line break is quoted.
std::string CsvField(const std::string &Text) {
  if (Text.find_first_of(",\"\r\n") == std::string::npos)
    return Text;
  std::string Quoted = "\"";
  for (char C : Text)
    Quoted += C == '"' ? std::string("\"\"") : std::string(1, C);
  return Quoted + "\"";
}

void PrintCsv(const TGrid &Grid, std::ostream &Out) {
  const auto Line = [&Out](const std::vector<std::string> &Fields) {
    for (size_t I = 0; I < Fields.size(); ++I)
      Out << (I ? "," : "") << CsvField(Fields[I]);
    Out << "\r\n";
  };
  Line(Grid.Columns);
  for (size_t Row = 0; Row < Grid.Rows.size(); ++Row) {
    std::vector<std::string> Fields;
    for (const std::string &Column : Grid.Columns)
      Fields.push_back(Grid.Cell(Row, Column, ""));
    Line(Fields);
  }
}

// Widths count code points, so that names with accents still line up.
size_t DisplayWidth(const std::string &Text) {
  return std::count_if(Text.begin(), Text.end(), [](char C) { return (C & 0xC0) != 0x80; });
}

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
      Lines.push_back({Column, Grid.Cell(0, Column, "-")});
    return PrintAligned(Lines, Out);
  }
  Lines.push_back(Grid.Columns);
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
