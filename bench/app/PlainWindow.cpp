// A plain Qt window of the main window's size and nothing else: what the startup benchmark holds the
// program's first painted window against.
#include <QApplication>
#include <QMainWindow>

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QMainWindow window;
    window.resize(1280, 820);
    window.show();
    return QApplication::exec();
}
