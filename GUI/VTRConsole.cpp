#include <QApplication>
#include <QLabel>

int main(int argc, char **argv) {
  QApplication App(argc, argv);
  QLabel Placeholder("Vantor console");
  Placeholder.show();
  return App.exec();
}
