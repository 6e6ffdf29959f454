#include <QApplication>
#include <QTemporaryDir>
#include <gtest/gtest.h>

int main(int argc, char **argv) {
  qputenv("QT_QPA_PLATFORM",
          qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
  // A runtime folder of the test's own (mode 0700, removed at the end): Qt wants one, and
  // the console's lock file must not meet that of a console the user runs.
  QTemporaryDir Runtime(QDir::tempPath() + "/vtr-runtime-XXXXXX");
  if (Runtime.isValid())
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(Runtime.path()));
  QApplication App(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
