#pragma once

#include <QColor>
#include <QComboBox>
#include <QDialog>
#include <vector>

class QPalette;

// The four chart colours the user chooses.
struct TChartColors {
  QColor RecvColor; // download and jitter series
  QColor SendColor; // upload and ping series
  QColor BackColor; // chart background
  QColor TextColor; // empty-chart message
  bool operator==(const TChartColors &) const = default;
};

// A named preset of the four colours.
class TColorScheme {
public:
  TColorScheme(const char *Name, QColor Recv, QColor Send, QColor Back, QColor Text)
      : FName(Name), FColors{Recv, Send, Back, Text} {}
  const char *Name() const { return FName; }
  const TChartColors &Colors() const { return FColors; }

private:
  const char *FName;
  TChartColors FColors;
};

// The seven schemes in list order; the first ("Citrus") gives the defaults.
const std::vector<TColorScheme> &ColorSchemes();

struct TNamedColor {
  const char *Name;
  QColor Color;
};
// The 142 named colours every colour box lists.
const std::vector<TNamedColor> &GetCustomColors();

// The settings file keeps colours as integers with red in the low byte.
int ColorToInt(const QColor &Color);
QColor IntToColor(int Value);

// Dark when the desktop's window colour is dark.
bool IsDarkPalette(const QPalette &Palette);
// Fusion with a dark palette for every window of the application.
void ApplyDarkAppearance();

// A colour drop-down: a first entry that opens the colour picker, then the named colours.
class TColorBox : public QComboBox {
  Q_OBJECT
public:
  explicit TColorBox(QWidget *Parent = nullptr);
  // A colour that is not in the list is shown in the picker entry.
  void SetColor(const QColor &Color);
  QColor Color() const;

private:
  void EntryActivated(int Index);
  QColor FCustom;
  // The colour chosen before the picker opened; a cancelled picker returns to it.
  QColor FChosen;
};

// File > Preferences: the colour scheme and the four chart colours.
class TfmPreferences : public QDialog {
  Q_OBJECT
public:
  explicit TfmPreferences(QWidget *Parent = nullptr);
  // Selects a scheme entry without copying its colours into the boxes.
  void SetSchemeIndex(int Index);
  int SchemeIndex() const;
  void SetColors(const TChartColors &Colors);
  TChartColors Colors() const;

  QComboBox *cmbColorScheme;
  TColorBox *cbRecvColor;
  TColorBox *cbSendColor;
  TColorBox *cbBackColor;
  TColorBox *cbTextColor;

private:
  void cmbColorSchemeChange(int Index);
};
