/*
 * Checks the colour tables, the preferences dialog that works on them and the lock file by which
 * an installer notices running consoles. The dialog takes colours through SetColors, changes them
 * when a box's activated signal fires, and gives them back through Colors. Qt emits that signal
 * for user actions only, so the tests emit it themselves. The lock test points XDG_RUNTIME_DIR at
 * a folder of its own before it asks for a path.
 */
#include "GUI.Install.h"
#include "GUI.Preferences.h"

#include <QApplication>
#include <QColorDialog>
#include <QTimer>
#include <gtest/gtest.h>
#include <sys/file.h>

namespace {

TEST(ColorTables, SchemesAndNamedColoursCarryTheirValues) {
  ASSERT_EQ(ColorSchemes().size(), 7u);
  EXPECT_STREQ(ColorSchemes()[0].Name(), "Citrus");
  // Red sits in the lowest byte: 42495 is 0x00A5FF, which is red 255, green 165, blue 0.
  EXPECT_EQ(ColorToInt(ColorSchemes()[0].Colors().RecvColor), 42495);
  EXPECT_EQ(ColorToInt(ColorSchemes()[0].Colors().SendColor), 3329434);
  EXPECT_EQ(ColorToInt(ColorSchemes()[0].Colors().BackColor), 8421504);
  EXPECT_EQ(ColorToInt(ColorSchemes()[0].Colors().TextColor), 16777215);
  EXPECT_STREQ(ColorSchemes()[6].Name(), "Sunset");
  EXPECT_EQ(ColorSchemes()[6].Colors().BackColor, QColor(0, 0, 0));

  const auto &Named = GetCustomColors();
  ASSERT_EQ(Named.size(), 142u);
  struct TCase {
    const char *Name;
    QColor Color;
  } Cases[] = {{"Indian red", {205, 92, 92}},
               {"Amethyst", {153, 102, 204}},
               {"Green", {0, 128, 0}},
               {"Gray", {128, 128, 128}},
               {"Light grey", {211, 211, 211}},
               {"Dark gray", {169, 169, 169}},
               {"Rebecca", {}},
               {"Black", {0, 0, 0}}};
  for (const auto &C : Cases) {
    auto It = std::find_if(Named.begin(), Named.end(),
                           [&](const TNamedColor &N) { return std::string(N.Name) == C.Name; });
    // An invalid colour marks a name that must be missing from the list.
    if (!C.Color.isValid()) {
      EXPECT_EQ(It, Named.end()) << C.Name;
      continue;
    }
    ASSERT_NE(It, Named.end()) << C.Name;
    EXPECT_EQ(It->Color, C.Color) << C.Name;
  }
  EXPECT_STREQ(Named.front().Name, "Indian red");
  EXPECT_STREQ(Named.back().Name, "Black");
  // The name is in the list twice, so a lookup by name, such as the find_if above, stops at the
  // first of the two.
  EXPECT_EQ(std::count_if(
                Named.begin(), Named.end(),
                [](const TNamedColor &N) { return std::string(N.Name) == "Medium slate blue"; }),
            2);
  EXPECT_EQ(IntToColor(ColorToInt(QColor(1, 2, 3))), QColor(1, 2, 3));
}

TEST(Preferences, PickingASchemeFillsTheBoxesAndCustomColoursStay) {
  TfmPreferences Dialog;
  Dialog.SetSchemeIndex(2);
  Dialog.SetColors(ColorSchemes()[0].Colors());
  // Selecting the saved scheme index does not change the colours.
  EXPECT_EQ(Dialog.SchemeIndex(), 2);
  EXPECT_EQ(Dialog.Colors(), ColorSchemes()[0].Colors());

  Dialog.cmbColorScheme->setCurrentIndex(6);
  emit Dialog.cmbColorScheme->activated(6);
  EXPECT_EQ(Dialog.cbBackColor->Color(), QColor(0, 0, 0));
  EXPECT_EQ(Dialog.cbRecvColor->Color(), QColor(255, 111, 0));
  EXPECT_EQ(Dialog.cbBackColor->currentText(), "Black");
  EXPECT_EQ(Dialog.cbRecvColor->maxVisibleItems(), 20);

  // A colour outside the list shows in the picker entry and comes back unchanged.
  Dialog.cbTextColor->SetColor(QColor(1, 2, 3));
  // Entry 0 is the one that opens the picker, and it also stands for a colour that has no name in
  // the list.
  EXPECT_EQ(Dialog.cbTextColor->currentIndex(), 0);
  EXPECT_EQ(Dialog.cbTextColor->Color(), QColor(1, 2, 3));
  EXPECT_EQ(ColorToInt(Dialog.cbTextColor->Color()), 0x030201);
}

TEST(Preferences, TheColourPickerKeepsThePreviousColourWhenCancelled) {
  struct TCase {
    const char *Name;
    QColor Before;   // what the box showed
    bool Accept;     // OK in the picker, else Cancel
    QColor Expected; // what the box then holds
  } Cases[] = {
      {"cancel on a named colour", QColor(255, 165, 0), false, QColor(255, 165, 0)},
      {"cancel on a custom colour", QColor(1, 2, 3), false, QColor(1, 2, 3)},
      {"OK on a named colour", QColor(255, 165, 0), true, QColor(10, 20, 30)},
  };
  for (const TCase &C : Cases) {
    TfmPreferences Dialog;
    TChartColors Colors = ColorSchemes()[0].Colors();
    Colors.RecvColor = C.Before;
    Dialog.SetColors(Colors);
    QString Before = Dialog.cbRecvColor->currentText();
    // The picker blocks inside activated below, so its answer is queued first and runs in the
    // picker's own event loop, while C still refers to this row.
    QTimer::singleShot(0, [&C] {
      auto *Picker = qobject_cast<QColorDialog *>(QApplication::activeModalWidget());
      ASSERT_NE(Picker, nullptr) << C.Name;
      Picker->setCurrentColor(QColor(10, 20, 30));
      C.Accept ? Picker->accept() : Picker->reject();
    });
    // The selection moves before the signal, so after a cancel the box must go back to a named
    // colour that it no longer shows.
    Dialog.cbRecvColor->setCurrentIndex(0); // the user picks the custom entry
    emit Dialog.cbRecvColor->activated(0);
    EXPECT_EQ(Dialog.Colors().RecvColor, C.Expected) << C.Name;
    if (!C.Accept) {
      EXPECT_EQ(Dialog.cbRecvColor->currentText(), Before) << C.Name;
    }
  }
}

TEST(InstallMutex, ManyConsolesHoldItAndAnInstallerSeesThem) {
  std::string Folder = ::testing::TempDir() + "vtr-mutex-" + std::to_string(getpid());
  mkdir(Folder.c_str(), 0700);
  setenv("XDG_RUNTIME_DIR", Folder.c_str(), 1);
  // A flock lock belongs to the open file description, so a second open in the same process
  // competes as another program would. There is no O_CREAT, so the file must still exist after the
  // consoles let go.
  auto InstallerCanLock = [&] {
    TUniqueFd Fd(open(TInstallMutex::LockPath("Quillon Vantor").c_str(), O_RDWR | O_CLOEXEC));
    return Fd.Valid() && flock(Fd.Get(), LOCK_EX | LOCK_NB) == 0;
  };
  {
    TInstallMutex First("Quillon Vantor");
    TInstallMutex Second("Quillon Vantor");
    EXPECT_TRUE(First.Held());
    EXPECT_TRUE(Second.Held());
    EXPECT_EQ(First.Path(), Folder + "/Quillon-Vantor.lock");
    EXPECT_FALSE(InstallerCanLock());
  }
  EXPECT_TRUE(InstallerCanLock());
  unlink(TInstallMutex::LockPath("Quillon Vantor").c_str());
  rmdir(Folder.c_str());
}

} // namespace
