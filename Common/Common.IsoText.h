#pragma once

// The text forms of values in command documents: ISO dates and times, numbers and
// booleans, written and parsed. Readers of other formats use them too.

#include "General.DateTime.h"

#include <cstdint>
#include <stdexcept>
#include <string>

// A document that does not fit the frame, or a value that cannot be converted.
class EStreamError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Dates travel as TDateTime (General.DateTime): days since 1899-12-30, local time.
TDateTime MakeDate(int Year, int Month, int Day);
TDateTime MakeTime(int Hour, int Minute, int Second, int MilliSecond = 0);

// Text forms of the documents (also used by readers of other formats).
std::string IsoDateText(TDateTime Value);     // yyyy-mm-dd
std::string IsoTimeText(TDateTime Value);     // hh:nn:ss
std::string IsoDateTimeText(TDateTime Value); // yyyy-mm-ddThh:nn:ss
std::string IsoFloatText(double Value);       // shortest form, up to 15 digits
// The same date forms appended to Text, for writers of many values.
void AppendIsoDate(std::string &Text, TDateTime Value);
void AppendIsoTime(std::string &Text, TDateTime Value);
void AppendIsoDateTime(std::string &Text, TDateTime Value);
// Parsers; each throws EStreamError with its conversion text.
bool ParseIsoBoolean(const std::string &Text);
int32_t ParseIsoInteger(const std::string &Text);
double ParseIsoFloat(const std::string &Text);
TDateTime ParseIsoDate(const std::string &Text);
TDateTime ParseIsoTime(const std::string &Text);
TDateTime ParseIsoDateTime(const std::string &Text);
