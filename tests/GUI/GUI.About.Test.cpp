/*
 * Shows the about dialog and checks the row holding its two links: the dot between them, the
 * distances, the common centre line and the link texts, which come from the two actions passed in.
 */
#include "GUI.About.h"

#include <QAction>
#include <QLabel>
#include <QTest>
#include <gtest/gtest.h>

namespace {

TEST(AboutBox, TheTwoLinksStandApartWithADotBetween) {
  QAction WebSite("Web-site"), ContactUs("Contact us");
  TfmAbout Dialog(nullptr, &WebSite, &ContactUs);
  Dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&Dialog));
  EXPECT_EQ(Dialog.lbLinkSeparator->text(), QString(QChar(0x00B7)));
  const QRect Web = Dialog.lbWebSite->geometry(), Dot = Dialog.lbLinkSeparator->geometry(),
              Contact = Dialog.lbContact->geometry();
  // QRect::right() is the last pixel inside the label, so a difference of 8 leaves seven free
  // pixels.
  EXPECT_GE(Dot.left() - Web.right(), 8);
  EXPECT_GE(Contact.left() - Dot.right(), 8);
  EXPECT_EQ(Web.center().y(), Contact.center().y());
  EXPECT_TRUE(Dialog.lbWebSite->text().contains(">Web-site<"));
  EXPECT_TRUE(Dialog.lbContact->text().contains(">Contact us<"));
}

} // namespace
