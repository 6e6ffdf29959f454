/*
 * Converts contracted speeds between the text "MAX/NORMAL/MIN" and TContractSpeeds, and checks
 * their order. The position between the slashes tells which speed a number is, and both directions
 * walk the same table of members. Parsing ends with the order check, so a returned value has
 * passed it.
 */
#include "GUI.Report.Contract.h"

#include <QLocale>
#include <QString>
#include <QStringList>
#include <stdexcept>

namespace {

// The order is that of the slashes and of PartNames; all three must change together.
std::optional<double> TContractSpeeds::*const Parts[] = {
    &TContractSpeeds::Max, &TContractSpeeds::Normal, &TContractSpeeds::Min};
const char *const PartNames[] = {"maximum", "normal", "minimum"};

} // namespace

std::string ContractSpeedText(double Mbits) {
  // The C locale: the text also travels in the settings file and on the command line.
  return QString::number(Mbits, 'g', 12).toStdString();
}

std::string ContractSpeedsText(const TContractSpeeds &Speeds) {
  QStringList Texts;
  for (auto Part : Parts)
    Texts << (Speeds.*Part ? QString::fromStdString(ContractSpeedText(*(Speeds.*Part))) : "");
  // Only empty parts at the end may go. An inner one keeps the later speeds in their places.
  while (!Texts.isEmpty() && Texts.back().isEmpty())
    Texts.removeLast();
  return Texts.join('/').toStdString();
}

void CheckContractSpeeds(const TContractSpeeds &S) {
  if (S.Max && S.Normal && *S.Normal > *S.Max)
    throw std::invalid_argument("the normally available speed is above the maximum");
  // The minimum is held against the nearest known speed above it. With neither known, it passes.
  const std::optional<double> &Above = S.Normal ? S.Normal : S.Max;
  if (S.Min && Above && *S.Min > *Above)
    throw std::invalid_argument(S.Normal ? "the minimum is above the normally available speed"
                                         : "the minimum is above the maximum");
}

TContractSpeeds ParseContractSpeeds(const std::string &Text) {
  TContractSpeeds Speeds;
  const QString Trimmed = QString::fromStdString(Text).trimmed();
  if (Trimmed.isEmpty())
    return Speeds;
  const QStringList Texts = Trimmed.split('/');
  if (Texts.size() > 3)
    throw std::invalid_argument("\"" + Text + "\" has more than three speeds (MAX/NORMAL/MIN)");
  for (qsizetype K = 0; K < Texts.size(); ++K) {
    const QString Part = Texts[K].trimmed();
    if (Part.isEmpty())
      continue;
    bool Ok = false;
    double Value = Part.toDouble(&Ok);
    // Tried only after the C form failed, so "1.234" stays 1.234 even where the dot groups
    // thousands.
    if (!Ok)
      Value = QLocale().toDouble(Part, &Ok); // "12,5" as the user's locale writes it
    // Written as !(Value > 0) so that NaN is refused too; the upper limit also stops infinity.
    if (!Ok || !(Value > 0) || Value > 1e7)
      throw std::invalid_argument("the " + std::string(PartNames[K]) + " speed \"" +
                                  Part.toStdString() + "\" is not a number of Mbit/s above 0");
    Speeds.*Parts[K] = Value;
  }
  CheckContractSpeeds(Speeds);
  return Speeds;
}
