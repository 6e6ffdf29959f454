#pragma once

#include <QDialog>

class QAction;
class QLabel;

// "About Vantor": logo, product name, version with the build's architecture, legal notice and
// the two links, which run the main window's actions.
class TfmAbout : public QDialog {
  Q_OBJECT
public:
  TfmAbout(QWidget *Parent, QAction *WebSite, QAction *ContactUs);

  // "Version 1.0.0 64-bit" and so on: the version text and the pointer width of this build.
  static QString VersionLine();

  QLabel *lbProductName;
  QLabel *lbVerInfo;
  QLabel *lbLegal;
  QLabel *lbWebSite;
  QLabel *lbContact;
  QLabel *lbLinkSeparator; // between the two links
};
