// Prints where Qt keeps the runtime files of the user it runs as: a Qt
// program run as a test account makes that folder when it has none.
#include <QCoreApplication>
#include <QStandardPaths>

#include <cstdio>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    std::printf("runtime=%s\n", runtime.toStdString().c_str());
    return runtime.isEmpty() ? 1 : 0;
}
