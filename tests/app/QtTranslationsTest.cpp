/*
 * Checks that message box buttons turn Chinese while Qt's own translation is installed and are
 * English again once it is removed. It creates widgets, so a QApplication must exist before the
 * runner is called.
 */
#include <QDir>
#include <QLibraryInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include "AppTests.h"
#include "QtTranslations.h"

class QtTranslationsTest : public QObject {
    Q_OBJECT
  private slots:
    // The buttons of the Chinese interface's message boxes are Qt's texts, not the program's.
    void chineseMessageBoxButtons() {
        const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
        // QSKIP leaves the test function here, so a machine without the file reports a skip, not a
        // failure.
        if (!QDir(folder).exists(QStringLiteral("qtbase_zh_CN.qm")))
            QSKIP("Qt's Chinese translations are not installed");
        QTranslator translator;
        QVERIFY(qz::app::InstallQtChineseTranslations(translator));
        QMessageBox box(QMessageBox::Information, QStringLiteral("t"), QStringLiteral("m"),
                        QMessageBox::Ok | QMessageBox::Cancel);
        // Both texts are copied while the translator is still installed; the box created after its
        // removal must show "OK".
        const QString ok = box.button(QMessageBox::Ok)->text();
        const QString cancel = box.button(QMessageBox::Cancel)->text();
        QCoreApplication::removeTranslator(&translator);
        QCOMPARE(ok, QStringLiteral("确定"));
        QCOMPARE(cancel, QStringLiteral("取消"));
        QCOMPARE(QMessageBox(QMessageBox::Information, QStringLiteral("t"), QStringLiteral("m"),
                             QMessageBox::Ok)
                     .button(QMessageBox::Ok)
                     ->text(),
                 QStringLiteral("OK"));
    }
};

int RunQtTranslationsTests(int argc, char** argv) {
    QtTranslationsTest test;
    // qExec returns nonzero when tests fail, which the caller adds to its total.
    return QTest::qExec(&test, argc, argv);
}

#include "QtTranslationsTest.moc"
