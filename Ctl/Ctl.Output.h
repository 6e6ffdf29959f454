#pragma once

// How vtrctl prints a result: a JSON object (one record) or an array of objects
// (rows), as an aligned table for people, as JSON or as CSV for scripts.

#include <nlohmann/json.hpp>

#include <ostream>
#include <string>

enum class TCtlFormat { Table, Json, Csv };

// "table", "json" or "csv"; throws std::invalid_argument otherwise.
TCtlFormat CtlFormatByName(const std::string &Name);

// Null prints nothing as a table or CSV and {"ok":true} as JSON (an action that
// succeeded). Nested objects become columns named "group.key".
void PrintResult(const nlohmann::ordered_json &Result, TCtlFormat Format, std::ostream &Out);
