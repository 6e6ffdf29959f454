#pragma once

// Export tests: reading reports back with Python and driving the save dialog.

#include <QAbstractButton>
#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageBox>
#include <QProcess>
#include <QTimer>
#include <gtest/gtest.h>

// Runs the Python reader on a report and returns what it saw.
inline QJsonObject ReadBack(const QStringList &Args) {
  QProcess Python;
  Python.start("/usr/bin/python3", QStringList{VTR_SOURCE_DIR "/tests/GUI/read_report.py"} + Args);
  EXPECT_TRUE(Python.waitForFinished(10000));
  EXPECT_EQ(Python.exitCode(), 0) << Python.readAllStandardError().toStdString();
  return QJsonDocument::fromJson(Python.readAllStandardOutput()).object();
}

inline QStringList Cells(const QJsonValue &Row) {
  QStringList Result;
  for (const QJsonValue &Cell : Row.toArray())
    Result << Cell.toString();
  return Result;
}

// Drives the save dialog that the action opens: picks a file type, types a name and
// answers the overwrite question when one comes.
struct TDialogScript {
  TDialogScript(QString AFilter, QString AName,
                QMessageBox::StandardButton AOverwrite = QMessageBox::NoButton)
      : Filter(std::move(AFilter)), Name(std::move(AName)), Overwrite(AOverwrite) {}
  QString Filter;
  QString Name;
  QMessageBox::StandardButton Overwrite = QMessageBox::NoButton;
  QString DialogTitle;
  QString Proposed; // the file name the dialog offered
  bool Asked = false;
};

inline void RunDialogScript(TDialogScript &Script) {
  QTimer::singleShot(0, [&Script] {
    auto *Dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
    ASSERT_NE(Dialog, nullptr);
    Script.DialogTitle = Dialog->windowTitle();
    Script.Proposed = QFileInfo(Dialog->selectedFiles().value(0)).fileName();
    EXPECT_EQ(Dialog->nameFilters(),
              (QStringList{"CSV files (*.csv)", "HTML files (*.htm)", "Text files (*.txt)"}));
    EXPECT_EQ(Dialog->selectedNameFilter(), "CSV files (*.csv)");
    Dialog->selectNameFilter(Script.Filter);
    Dialog->selectFile(Script.Name);
    QTimer::singleShot(0, [&Script] {
      if (auto *Box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
        Script.Asked = true;
        if (QAbstractButton *Button = Box->button(Script.Overwrite)) {
          Button->click();
          return;
        }
        ADD_FAILURE() << "unexpected question: " << Box->text().toStdString();
        Box->reject();
      }
    });
    static_cast<QDialog *>(Dialog)->accept(); // as the Save button does
    if (Dialog->isVisible())
      Dialog->reject(); // the user declined to overwrite, then cancelled
  });
}
