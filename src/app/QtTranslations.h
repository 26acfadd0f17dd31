// Qt's own texts (file dialog labels, message box buttons) in the interface's language.
#pragma once

#include <QTranslator>

namespace qz::app {

// Loads Qt's Chinese translations from Qt's translations folder into `translator` and installs
// it in the application. False, and nothing installed, when they are not there (Debian:
// qt6-translations-l10n); Qt's texts then stay English.
bool InstallQtChineseTranslations(QTranslator& translator);

}  // namespace qz::app
