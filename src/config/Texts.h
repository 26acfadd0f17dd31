// The text tables of the two windows: every language text by the name of its key. Plain data, for
// every layer that composes messages.
#pragma once

#include <string>

#include "LanguageKeys.h"

namespace qz {

#define QZ_TEXT_FIELD(field, key) std::string field;

// Texts of the main window: its four captions and its messages.
struct FrmMainTexts {
    QZ_FRMMAIN_CAPTIONS(QZ_TEXT_FIELD)
    QZ_FRMMAIN_MESSAGES(QZ_TEXT_FIELD)
};

// Texts of the download-settings dialog: its captions and its messages.
struct ComFrmTexts {
    QZ_COMFRM_CAPTIONS(QZ_TEXT_FIELD)
    QZ_COMFRM_MESSAGES(QZ_TEXT_FIELD)
    QZ_COMFRM_MAIN_MESSAGES(QZ_TEXT_FIELD)
};

// Texts of the station view.
struct StationCheckTexts {
    QZ_STATION_CHECK_TEXTS(QZ_TEXT_FIELD)
};

struct StationViewTexts {
    QZ_STATION_TEXTS(QZ_TEXT_FIELD)
    StationCheckTexts Check;
    struct {
        QZ_STATION_REASONS(QZ_TEXT_FIELD)
    } Reasons;
};

#undef QZ_TEXT_FIELD

}  // namespace qz
