#include <QApplication>

#include "AppTests.h"

int main(int argc, char** argv) {
    // No display is needed: the windows are drawn offscreen unless told otherwise.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    int failed = 0;
    failed += RunWindowTests(argc, argv);
    failed += RunProgressTests(argc, argv);
    failed += RunRunLogTests(argc, argv);
    failed += RunQtTranslationsTests(argc, argv);
    failed += RunWindowAdditionsTests(argc, argv);
    failed += RunStationViewTests(argc, argv);
    failed += RunControllerMenuTests(argc, argv);
    return failed == 0 ? 0 : 1;
}
