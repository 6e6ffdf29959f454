#pragma once

// How vtrctl prints a result: a JSON object (one record) or an array of objects
// (rows), as an aligned table for people, as JSON or as CSV for scripts.

#include <nlohmann/json.hpp>

#include <ostream>
#include <string>
#include <string_view>

enum class TCtlFormat { Table, Json, Csv };

// "table", "json" or "csv"; throws std::invalid_argument otherwise.
TCtlFormat CtlFormatByName(const std::string &Name);

// Null prints nothing as a table or CSV and {"ok":true} as JSON (an action that
// succeeded). Nested objects become columns named "group.key".
void PrintResult(const nlohmann::ordered_json &Result, TCtlFormat Format, std::ostream &Out);

// Text from an agent made safe for a terminal: control characters (C0 including tab
// and line breaks, DEL, C1) and bytes that are not UTF-8 become '?', so that an
// answer cannot send escape sequences (ESC, OSC, the one-byte CSI 0x9B) to the
// terminal or break the table's lines.
std::string PrintableText(std::string_view Text);

// One CSV field (RFC 4180 quoting). Text that a spreadsheet would run as a formula
// (starting with =, +, -, @, tab or CR) gets a leading single quote; numbers
// (IsText false) are written as they are.
std::string CsvField(const std::string &Text, bool IsText);
