#include "QtTranslations.h"

#include <QCoreApplication>
#include <QLibraryInfo>

namespace qz::app {

bool InstallQtChineseTranslations(QTranslator& translator) {
    // The language files are simplified Chinese (GBK), so are Qt's texts beside them.
    if (!translator.load(QStringLiteral("qtbase_zh_CN"),
                         QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        return false;
    }
    return QCoreApplication::installTranslator(&translator);
}

}  // namespace qz::app
