/*
 * Holds the preset and named chart colours, their integer form, the dark palette, and the dialog
 * where a user edits the four chart colours. The two tables feed the drop-downs: schemes fill the
 * scheme list by position, named colours fill each colour box below its picker entry. Picking a
 * scheme sends its colours through SetColors into the boxes, and the caller reads the outcome with
 * Colors and SchemeIndex. The dialog saves nothing itself. A colour box needs a SetColor call
 * before Color gives a valid value, because it starts on the picker entry with no colour.
 */
#include "GUI.Preferences.h"

#include <QApplication>
#include <QColorDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QPainter>
#include <QPalette>
#include <QStyleFactory>
#include <QStyleHints>
#include <QVBoxLayout>

namespace {

const char *const PickerText = "Custom...";

QIcon Swatch(const QColor &Color) {
  QPixmap Pixmap(16, 16);
  Pixmap.fill(Qt::transparent);
  QPainter Painter(&Pixmap);
  Painter.setPen(QColor(90, 90, 90));
  Painter.setBrush(Color);
  // With a one-pixel pen drawRect covers one pixel more than the given size, so 15 by 15 fills the
  // 16 by 16 icon exactly.
  Painter.drawRect(0, 0, 15, 15);
  return QIcon(Pixmap);
}

} // namespace

// Each row gives download, upload, background and text colour, in the constructor's order. The
// vector is built on the first call and lives until the program ends, so the reference stays
// valid. Moving a row changes which scheme an index means.
const std::vector<TColorScheme> &ColorSchemes() {
  static const std::vector<TColorScheme> Schemes = {
      {"Citrus", {255, 165, 0}, {154, 205, 50}, {128, 128, 128}, {255, 255, 255}},
      {"Springtime", {166, 206, 57}, {26, 176, 229}, {254, 255, 248}, {139, 140, 136}},
      {"Retro", {1, 120, 144}, {233, 93, 34}, {231, 229, 215}, {64, 64, 65}},
      {"Frost", {0, 171, 222}, {129, 16, 106}, {255, 255, 255}, {170, 170, 170}},
      {"Cranberry", {102, 102, 51}, {194, 0, 65}, {255, 255, 255}, {187, 187, 119}},
      {"Ocean", {25, 190, 196}, {203, 212, 123}, {63, 64, 108}, {204, 187, 170}},
      {"Sunset", {255, 111, 0}, {255, 246, 0}, {0, 0, 0}, {170, 170, 170}},
  };
  return Schemes;
}

// The row at position N becomes entry N + 1 of a colour box, since the picker takes entry 0. Some
// values have two names, such as Fuchsia and Magenta; a search by value stops at the first, so
// SetColor with (255, 0, 255) shows Fuchsia.
const std::vector<TNamedColor> &GetCustomColors() {
  // CSS named colours; "Amethyst" is not one and has its own value.
  static const std::vector<TNamedColor> Colors = {
      {"Indian red", {205, 92, 92}},
      {"Light coral", {240, 128, 128}},
      {"Salmon", {250, 128, 114}},
      {"Dark salmon", {233, 150, 122}},
      {"Light salmon", {255, 160, 122}},
      {"Crimson", {220, 20, 60}},
      {"Red", {255, 0, 0}},
      {"Fire brick", {178, 34, 34}},
      {"Dark red", {139, 0, 0}},
      {"Pink", {255, 192, 203}},
      {"Light pink", {255, 182, 193}},
      {"Hot pink", {255, 105, 180}},
      {"Deep pink", {255, 20, 147}},
      {"Medium violet red", {199, 21, 133}},
      {"Pale violet red", {219, 112, 147}},
      {"Coral", {255, 127, 80}},
      {"Tomato", {255, 99, 71}},
      {"Orange red", {255, 69, 0}},
      {"Dark orange", {255, 140, 0}},
      {"Orange", {255, 165, 0}},
      {"Gold", {255, 215, 0}},
      {"Yellow", {255, 255, 0}},
      {"Light yellow", {255, 255, 224}},
      {"Lemon chiffon", {255, 250, 205}},
      {"Light goldenrod yellow", {250, 250, 210}},
      {"Papaya whip", {255, 239, 213}},
      {"Moccasin", {255, 228, 181}},
      {"Peach puff", {255, 218, 185}},
      {"Pale goldenrod", {238, 232, 170}},
      {"Khaki", {240, 230, 140}},
      {"Dark khaki", {189, 183, 107}},
      {"Lavender", {230, 230, 250}},
      {"Thistle", {216, 191, 216}},
      {"Plum", {221, 160, 221}},
      {"Violet", {238, 130, 238}},
      {"Orchid", {218, 112, 214}},
      {"Fuchsia", {255, 0, 255}},
      {"Magenta", {255, 0, 255}},
      {"Medium orchid", {186, 85, 211}},
      {"Medium purple", {147, 112, 219}},
      {"Amethyst", {153, 102, 204}},
      {"Blue violet", {138, 43, 226}},
      {"Dark violet", {148, 0, 211}},
      {"Dark orchid", {153, 50, 204}},
      {"Dark magenta", {139, 0, 139}},
      {"Purple", {128, 0, 128}},
      {"Indigo", {75, 0, 130}},
      {"Slate blue", {106, 90, 205}},
      {"Dark slate blue", {72, 61, 139}},
      {"Medium slate blue", {123, 104, 238}},
      {"Green yellow", {173, 255, 47}},
      {"Chartreuse", {127, 255, 0}},
      {"Lawn green", {124, 252, 0}},
      {"Lime", {0, 255, 0}},
      {"Lime green", {50, 205, 50}},
      {"Pale green", {152, 251, 152}},
      {"Light green", {144, 238, 144}},
      {"Medium spring green", {0, 250, 154}},
      {"Spring green", {0, 255, 127}},
      {"Medium sea green", {60, 179, 113}},
      {"Sea green", {46, 139, 87}},
      {"Forest green", {34, 139, 34}},
      {"Green", {0, 128, 0}},
      {"Dark green", {0, 100, 0}},
      {"Yellow green", {154, 205, 50}},
      {"Olive drab", {107, 142, 35}},
      {"Olive", {128, 128, 0}},
      {"Dark olive green", {85, 107, 47}},
      {"Medium aquamarine", {102, 205, 170}},
      {"Dark sea green", {143, 188, 143}},
      {"Light sea green", {32, 178, 170}},
      {"Dark cyan", {0, 139, 139}},
      {"Teal", {0, 128, 128}},
      {"Aqua", {0, 255, 255}},
      {"Cyan", {0, 255, 255}},
      {"Light cyan", {224, 255, 255}},
      {"Pale turquoise", {175, 238, 238}},
      {"Aquamarine", {127, 255, 212}},
      {"Turquoise", {64, 224, 208}},
      {"Medium turquoise", {72, 209, 204}},
      {"Dark turquoise", {0, 206, 209}},
      {"Cadet blue", {95, 158, 160}},
      {"Steel blue", {70, 130, 180}},
      {"Light steel blue", {176, 196, 222}},
      {"Powder blue", {176, 224, 230}},
      {"Light blue", {173, 216, 230}},
      {"Sky blue", {135, 206, 235}},
      {"Light sky blue", {135, 206, 250}},
      {"Deep sky blue", {0, 191, 255}},
      {"Dodger blue", {30, 144, 255}},
      {"Cornflower blue", {100, 149, 237}},
      {"Medium slate blue", {123, 104, 238}},
      {"Royal blue", {65, 105, 225}},
      {"Blue", {0, 0, 255}},
      {"Medium blue", {0, 0, 205}},
      {"Dark blue", {0, 0, 139}},
      {"Navy", {0, 0, 128}},
      {"Midnight blue", {25, 25, 112}},
      {"Cornsilk", {255, 248, 220}},
      {"Blanched almond", {255, 235, 205}},
      {"Bisque", {255, 228, 196}},
      {"Navajo white", {255, 222, 173}},
      {"Wheat", {245, 222, 179}},
      {"Burly wood", {222, 184, 135}},
      {"Tan", {210, 180, 140}},
      {"Rosy brown", {188, 143, 143}},
      {"Sandy brown", {244, 164, 96}},
      {"Goldenrod", {218, 165, 32}},
      {"Dark goldenrod", {184, 134, 11}},
      {"Peru", {205, 133, 63}},
      {"Chocolate", {210, 105, 30}},
      {"Saddle brown", {139, 69, 19}},
      {"Sienna", {160, 82, 45}},
      {"Brown", {165, 42, 42}},
      {"Maroon", {128, 0, 0}},
      {"White", {255, 255, 255}},
      {"Snow", {255, 250, 250}},
      {"Honeydew", {240, 255, 240}},
      {"Mint cream", {245, 255, 250}},
      {"Azure", {240, 255, 255}},
      {"Alice blue", {240, 248, 255}},
      {"Ghost white", {248, 248, 255}},
      {"White smoke", {245, 245, 245}},
      {"Seashell", {255, 245, 238}},
      {"Beige", {245, 245, 220}},
      {"Old lace", {253, 245, 230}},
      {"Floral white", {255, 250, 240}},
      {"Ivory", {255, 255, 240}},
      {"Antique white", {250, 235, 215}},
      {"Linen", {250, 240, 230}},
      {"Lavender blush", {255, 240, 245}},
      {"Misty rose", {255, 228, 225}},
      {"Gainsboro", {220, 220, 220}},
      {"Light grey", {211, 211, 211}},
      {"Silver", {192, 192, 192}},
      {"Dark gray", {169, 169, 169}},
      {"Gray", {128, 128, 128}},
      {"Dim gray", {105, 105, 105}},
      {"Light slate gray", {119, 136, 153}},
      {"Slate gray", {112, 128, 144}},
      {"Dark slate gray", {47, 79, 79}},
      {"Black", {0, 0, 0}},
  };
  return Colors;
}

// Green goes to bits 8 to 15 and blue to bits 16 to 23; alpha is dropped. Orange (255, 165, 0)
// gives 255 + 165 * 256 = 42495.
int ColorToInt(const QColor &Color) {
  return Color.red() | (Color.green() << 8) | (Color.blue() << 16);
}

// Reverses ColorToInt: 42495 gives 255, 165 and 0 again. The masks ignore the bits above 23, and
// the result is opaque.
QColor IntToColor(int Value) {
  return QColor(Value & 0xFF, (Value >> 8) & 0xFF, (Value >> 16) & 0xFF);
}

// Lightness is the mean of the largest and smallest channel, from 0 to 255, so 128 splits the
// range in half. The window colour set by ApplyDarkAppearance, (45, 47, 51), gives 48 and counts
// as dark.
bool IsDarkPalette(const QPalette &Palette) {
  return Palette.color(QPalette::Window).lightness() < 128;
}

void ApplyDarkAppearance() {
  // The style comes first because a change of style can reset the application palette, which would
  // undo the setPalette call at the end. Fusion draws its controls from the palette, so the
  // colours below take effect.
  QApplication::setStyle(QStyleFactory::create("Fusion"));
  QPalette Dark;
  const QColor Window(45, 47, 51), Base(32, 34, 37), Text(230, 232, 235);
  const QColor Highlight(42, 130, 218), Disabled(128, 128, 128);
  Dark.setColor(QPalette::Window, Window);
  Dark.setColor(QPalette::WindowText, Text);
  Dark.setColor(QPalette::Base, Base);
  Dark.setColor(QPalette::AlternateBase, Window);
  Dark.setColor(QPalette::ToolTipBase, Base);
  Dark.setColor(QPalette::ToolTipText, Text);
  Dark.setColor(QPalette::PlaceholderText, Disabled);
  Dark.setColor(QPalette::Text, Text);
  Dark.setColor(QPalette::Button, Window);
  Dark.setColor(QPalette::ButtonText, Text);
  Dark.setColor(QPalette::BrightText, Qt::red);
  Dark.setColor(QPalette::Link, QColor(90, 170, 255));
  Dark.setColor(QPalette::Highlight, Highlight);
  Dark.setColor(QPalette::HighlightedText, Qt::white);
  Dark.setColor(QPalette::Light, QColor(70, 72, 76));
  Dark.setColor(QPalette::Midlight, QColor(58, 60, 64));
  Dark.setColor(QPalette::Mid, QColor(38, 40, 43));
  Dark.setColor(QPalette::Dark, QColor(25, 26, 28));
  Dark.setColor(QPalette::Shadow, Qt::black);
  // setColor without a group writes the active, inactive and disabled groups alike, so the grey
  // for disabled text has to follow the calls above or they would overwrite it.
  for (auto Role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
    Dark.setColor(QPalette::Disabled, Role, Disabled);
  QApplication::setPalette(Dark);
}

// Entry 0 has neither icon nor colour data until SetColor stores a custom colour there. The named
// entries carry their colour as item data, which the other methods read.
TColorBox::TColorBox(QWidget *Parent) : QComboBox(Parent) {
  setMaxVisibleItems(20);
  addItem(PickerText);
  for (const TNamedColor &Named : GetCustomColors())
    addItem(Swatch(Named.Color), Named.Name, Named.Color);
  // activated fires on a pick by the user, even of the entry already shown, and not on
  // setCurrentIndex. So the picker can be reopened while entry 0 is current, and SetColor does not
  // open it.
  connect(this, &QComboBox::activated, this, &TColorBox::EntryActivated);
}

// Looks for the colour among the named entries and falls back to entry 0. For Citrus the download
// box finds (255, 165, 0) and shows Orange; Springtime's (166, 206, 57) is not listed, so entry 0
// takes it with its own swatch. A named match leaves an earlier custom colour in entry 0.
void TColorBox::SetColor(const QColor &Color) {
  FChosen = Color;
  for (int Index = 1; Index < count(); ++Index)
    if (itemData(Index).value<QColor>() == Color) {
      setCurrentIndex(Index);
      return;
    }
  FCustom = Color;
  setItemIcon(0, Swatch(Color));
  setItemData(0, Color);
  setCurrentIndex(0);
}

QColor TColorBox::Color() const {
  return currentIndex() == 0 ? FCustom : currentData().value<QColor>();
}

// The combo box has already moved to the picked entry when this runs, so FChosen is what still
// knows the previous colour.
void TColorBox::EntryActivated(int Index) {
  if (Index != 0) {
    FChosen = itemData(Index).value<QColor>();
    return;
  }
  // The picker opens on the previous colour, or on white if there is none. Cancel returns an
  // invalid colour, and SetColor(Start) then moves the box off the picker entry if the previous
  // colour is a named one. A picked colour that equals a named one selects that entry.
  QColor Start = FChosen.isValid() ? FChosen : QColor(Qt::white);
  QColor Picked = QColorDialog::getColor(Start, this);
  SetColor(Picked.isValid() ? Picked : Start);
}

TfmPreferences::TfmPreferences(QWidget *Parent) : QDialog(Parent) {
  setWindowTitle("Preferences");
  auto *Group = new QGroupBox("Colours");
  auto *Form = new QFormLayout(Group);
  cmbColorScheme = new QComboBox;
  for (const TColorScheme &Scheme : ColorSchemes())
    cmbColorScheme->addItem(Scheme.Name());
  auto *SchemeLabel = new QLabel("Color scheme");
  Form->addRow(SchemeLabel);
  Form->addRow(cmbColorScheme);
  cbRecvColor = new TColorBox;
  cbSendColor = new TColorBox;
  cbBackColor = new TColorBox;
  cbTextColor = new TColorBox;
  Form->addRow("Download", cbRecvColor);
  Form->addRow("Upload", cbSendColor);
  Form->addRow("Background", cbBackColor);
  Form->addRow("Text", cbTextColor);
  auto *Buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  connect(Buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(Buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  auto *Layout = new QVBoxLayout(this);
  Layout->addWidget(Group);
  Layout->addWidget(Buttons);
  // Only a pick by the user copies a scheme's colours into the boxes.
  connect(cmbColorScheme, &QComboBox::activated, this, &TfmPreferences::cmbColorSchemeChange);
  setMinimumWidth(320);
}

// An index outside the list, such as -1 or 7 with seven schemes, selects the first entry. The
// blocker holds back the box's index-change signals meanwhile.
void TfmPreferences::SetSchemeIndex(int Index) {
  QSignalBlocker Block(cmbColorScheme);
  cmbColorScheme->setCurrentIndex(Index >= 0 && Index < cmbColorScheme->count() ? Index : 0);
}

int TfmPreferences::SchemeIndex() const {
  return cmbColorScheme->currentIndex();
}

void TfmPreferences::SetColors(const TChartColors &Colors) {
  cbRecvColor->SetColor(Colors.RecvColor);
  cbSendColor->SetColor(Colors.SendColor);
  cbBackColor->SetColor(Colors.BackColor);
  cbTextColor->SetColor(Colors.TextColor);
}

TChartColors TfmPreferences::Colors() const {
  // The braces fill TChartColors by position, so this order must match its fields.
  return {cbRecvColor->Color(), cbSendColor->Color(), cbBackColor->Color(), cbTextColor->Color()};
}

// Overwrites all four boxes, including colours set by hand. A later change in one box leaves the
// scheme entry as it is, so SchemeIndex and Colors can differ.
void TfmPreferences::cmbColorSchemeChange(int Index) {
  if (Index >= 0 && Index < static_cast<int>(ColorSchemes().size()))
    SetColors(ColorSchemes()[Index].Colors());
}
