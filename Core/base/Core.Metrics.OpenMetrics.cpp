/*
 * Writes metric families as OpenMetrics text and decides from an HTTP Accept header whether a
 * client should get that format. For each family, Serialize lets Header derive the OpenMetrics
 * name and type, writes the metadata lines under that name and leaves the samples to WriteMetrics,
 * which puts back the suffixes the name lost. PrefersOpenMetrics stands apart from this: it
 * compares the best quality offered for OpenMetrics with the best offered for plain text.
 */
#include "Core.Metrics.OpenMetrics.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <ostream>
#include <string_view>

using namespace prometheus;

namespace {

bool EndsWith(std::string_view Text, std::string_view Suffix) {
  return Text.size() >= Suffix.size() && Text.substr(Text.size() - Suffix.size()) == Suffix;
}

// The shortest text that reads back as the same double; OpenMetrics spells the
// infinities and NaN as Go's strconv does.
std::string Number(double Value) {
  if (std::isnan(Value))
    return "NaN";
  if (std::isinf(Value))
    return Value > 0 ? "+Inf" : "-Inf";
  // The longest such text, for example -2.2250738585072014e-308, has 24 characters, so the buffer
  // suffices.
  char Text[32];
  auto [End, Error] = std::to_chars(Text, Text + sizeof Text, Value);
  return std::string(Text, End);
}

// A bucket bound as a canonical number: whole values keep a ".0", so that a bound is
// one label value whichever client wrote it.
std::string CanonicalBound(double Value) {
  std::string Text = Number(Value);
  // So 1 becomes 1.0 and 250 becomes 250.0, while 0.5, 1e+05 and +Inf stay as Number wrote them.
  if (std::isfinite(Value) && Text.find_first_of(".eE") == std::string::npos)
    Text += ".0";
  return Text;
}

void WriteEscaped(std::ostream &Out, const std::string &Text) {
  // A raw newline would end the line and a raw quote the label value; a raw backslash would read
  // as the start of an escape.
  for (char C : Text) {
    switch (C) {
    case '\\':
      Out << "\\\\";
      break;
    case '"':
      Out << "\\\"";
      break;
    case '\n':
      Out << "\\n";
      break;
    default:
      Out << C;
    }
  }
}

// One sample line; Extra is a label added after the metric's own (le, quantile).
void WriteSample(std::ostream &Out, const std::string &Name, const ClientMetric &Metric,
                 const std::string &Value, const char *ExtraName = nullptr,
                 const std::string &ExtraValue = {}) {
  Out << Name;
  if (!Metric.label.empty() || ExtraName) {
    Out << '{';
    // Stays empty until a label is written, so an extra label standing alone gets no leading
    // comma.
    const char *Separator = "";
    for (const ClientMetric::Label &Label : Metric.label) {
      Out << Separator << Label.name << "=\"";
      WriteEscaped(Out, Label.value);
      Out << '"';
      Separator = ",";
    }
    // ExtraValue is written unescaped: the callers pass canonical numbers or +Inf, which hold
    // nothing to escape.
    if (ExtraName)
      Out << Separator << ExtraName << "=\"" << ExtraValue << '"';
    Out << '}';
  }
  Out << ' ' << Value << '\n';
}

struct TFamilyHeader {
  std::string Name; // the family's name as OpenMetrics has it
  const char *Type;
};

TFamilyHeader Header(const MetricFamily &Family) {
  switch (Family.type) {
  case MetricType::Counter:
    // OpenMetrics names a counter family without _total, which belongs to its samples:
    // requests_total becomes requests here, and WriteMetrics appends the suffix again. A family
    // named without it gets it on its samples too.
    return {EndsWith(Family.name, "_total") ? Family.name.substr(0, Family.name.size() - 6)
                                            : Family.name,
            "counter"};
  case MetricType::Gauge:
    // build_info becomes the family build of type info; its samples keep the full name.
    if (EndsWith(Family.name, "_info"))
      return {Family.name.substr(0, Family.name.size() - 5), "info"};
    return {Family.name, "gauge"};
  case MetricType::Summary:
    return {Family.name, "summary"};
  case MetricType::Histogram:
    return {Family.name, "histogram"};
  case MetricType::Untyped:
    return {Family.name, "unknown"};
  }
  return {Family.name, "unknown"};
}

// The base unit a family's name ends with, as Prometheus' naming conventions put it
// there; empty for none.
std::string_view Unit(std::string_view Name) {
  // Serialize passes the name from Header, so cpu_seconds_total arrives as cpu_seconds and has the
  // unit seconds. The result views a string literal and so outlives the call.
  for (std::string_view Unit : {"seconds", "bytes", "ratio"})
    if (EndsWith(Name, std::string("_").append(Unit)))
      return Unit;
  return {};
}

void WriteMetrics(std::ostream &Out, const TFamilyHeader &Head, const MetricFamily &Family) {
  for (const ClientMetric &Metric : Family.metric) {
    switch (Family.type) {
    case MetricType::Counter:
      WriteSample(Out, Head.Name + "_total", Metric, Number(Metric.counter.value));
      break;
    case MetricType::Gauge:
      // The string_view makes this compare characters; two plain char pointers would compare
      // addresses.
      WriteSample(Out, Head.Type == std::string_view("info") ? Family.name : Head.Name, Metric,
                  Number(Metric.gauge.value));
      break;
    case MetricType::Untyped:
      WriteSample(Out, Head.Name, Metric, Number(Metric.untyped.value));
      break;
    case MetricType::Summary:
      for (const ClientMetric::Quantile &Q : Metric.summary.quantile)
        WriteSample(Out, Head.Name, Metric, Number(Q.value), "quantile",
                    CanonicalBound(Q.quantile));
      WriteSample(Out, Head.Name + "_sum", Metric, Number(Metric.summary.sample_sum));
      WriteSample(Out, Head.Name + "_count", Metric, std::to_string(Metric.summary.sample_count));
      break;
    case MetricType::Histogram: {
      for (const ClientMetric::Bucket &Bucket : Metric.histogram.bucket)
        WriteSample(Out, Head.Name + "_bucket", Metric, std::to_string(Bucket.cumulative_count),
                    "le", CanonicalBound(Bucket.upper_bound));
      // prometheus-cpp writes the +Inf bucket itself; a histogram without it is invalid.
      if (Metric.histogram.bucket.empty() ||
          !std::isinf(Metric.histogram.bucket.back().upper_bound))
        WriteSample(Out, Head.Name + "_bucket", Metric,
                    std::to_string(Metric.histogram.sample_count), "le", "+Inf");
      WriteSample(Out, Head.Name + "_count", Metric, std::to_string(Metric.histogram.sample_count));
      WriteSample(Out, Head.Name + "_sum", Metric, Number(Metric.histogram.sample_sum));
      break;
    }
    }
  }
}

} // namespace

void TOpenMetricsSerializer::Serialize(std::ostream &Out,
                                       const std::vector<MetricFamily> &Families) const {
  for (const MetricFamily &Family : Families) {
    const TFamilyHeader Head = Header(Family);
    Out << "# TYPE " << Head.Name << ' ' << Head.Type << '\n';
    if (std::string_view U = Unit(Head.Name); !U.empty())
      Out << "# UNIT " << Head.Name << ' ' << U << '\n';
    if (!Family.help.empty()) {
      Out << "# HELP " << Head.Name << ' ';
      WriteEscaped(Out, Family.help);
      Out << '\n';
    }
    WriteMetrics(Out, Head, Family);
  }
  // The format requires this last line; a parser takes text without it as cut short.
  Out << "# EOF\n";
}

namespace {

std::string_view Trim(std::string_view Text) {
  while (!Text.empty() && std::isspace(static_cast<unsigned char>(Text.front())))
    Text.remove_prefix(1);
  while (!Text.empty() && std::isspace(static_cast<unsigned char>(Text.back())))
    Text.remove_suffix(1);
  return Text;
}

std::string Lower(std::string_view Text) {
  std::string Result(Text);
  std::transform(Result.begin(), Result.end(), Result.begin(),
                 [](unsigned char C) { return static_cast<char>(std::tolower(C)); });
  return Result;
}

struct TMediaRange {
  std::string Type;    // lower case, without parameters
  std::string Version; // empty when not given
  double Quality = 1;
};

// Text/Plain; version=0.0.4; q=0.5 gives type text/plain, version 0.0.4 and quality 0.5. Each turn
// of the loop finds the next semicolon before it looks at the parameter, so the continue for a
// parameter without = still moves on.
TMediaRange ParseMediaRange(std::string_view Text) {
  TMediaRange Range;
  size_t Semicolon = Text.find(';');
  Range.Type = Lower(Trim(Text.substr(0, Semicolon)));
  while (Semicolon != std::string_view::npos) {
    Text.remove_prefix(Semicolon + 1);
    Semicolon = Text.find(';');
    std::string_view Parameter = Trim(Text.substr(0, Semicolon));
    const size_t Equals = Parameter.find('=');
    if (Equals == std::string_view::npos)
      continue;
    const std::string Name = Lower(Trim(Parameter.substr(0, Equals)));
    const std::string Value(Trim(Parameter.substr(Equals + 1)));
    // strtod returns 0 for text that is no number, so such a range counts as not accepted.
    if (Name == "q")
      Range.Quality = std::strtod(Value.c_str(), nullptr);
    else if (Name == "version")
      Range.Version = Value;
  }
  return Range;
}

} // namespace

bool PrefersOpenMetrics(const std::string &Accept) {
  double OpenMetrics = 0, Text = 0;
  std::string_view Rest = Accept;
  while (!Rest.empty()) {
    const size_t Comma = Rest.find(',');
    const TMediaRange Range = ParseMediaRange(Rest.substr(0, Comma));
    Rest = Comma == std::string_view::npos ? std::string_view() : Rest.substr(Comma + 1);
    if (Range.Type == "application/openmetrics-text") {
      // A range with a version other than these is passed over, as though it were absent.
      if (Range.Version.empty() || Range.Version == "1.0.0" || Range.Version == "0.0.1")
        OpenMetrics = std::max(OpenMetrics, Range.Quality);
    } else if (Range.Type == "text/plain" || Range.Type == "text/*" || Range.Type == "*/*") {
      if (Range.Version.empty() || Range.Version == "0.0.4")
        Text = std::max(Text, Range.Quality);
    }
  }
  return OpenMetrics > 0 && OpenMetrics >= Text;
}
