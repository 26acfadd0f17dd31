#include <QApplication>
#include <QByteArray>
#include <QList>

#include "AppTests.h"

namespace {

struct TestClass {
    const char* Name;
    int (*Run)(int argc, char** argv);
};

constexpr TestClass kClasses[] = {
    {"WindowTest", RunWindowTests},
    {"RunProgressTest", RunProgressTests},
    {"RunLogTest", RunRunLogTests},
    {"QtTranslationsTest", RunQtTranslationsTests},
    {"WindowAdditionsTest", RunWindowAdditionsTests},
    {"StationViewTest", RunStationViewTests},
    {"ControllerMenuTest", RunControllerMenuTests},
};

}  // namespace

// QZ_APP_TESTS names the classes to run, separated by commas, so that ctest can run them side by
// side; without it every class runs, one after another.
int main(int argc, char** argv) {
    // No display is needed: the windows are drawn offscreen unless told otherwise.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QList<QByteArray> chosen = qgetenv("QZ_APP_TESTS").split(',');
    const bool all = qEnvironmentVariableIsEmpty("QZ_APP_TESTS");
    int failed = 0;
    int ran = 0;
    for (const TestClass& c : kClasses) {
        if (!all && !chosen.contains(QByteArray(c.Name))) continue;
        failed += c.Run(argc, argv);
        ++ran;
    }
    // A name that matches no class would otherwise pass without testing anything.
    return failed == 0 && ran > 0 ? 0 : 1;
}
