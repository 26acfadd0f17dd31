/*
 * Builds the window icon from six square PNG resources, 16 to 256 pixels wide.
 */
#include "ProgramIcon.h"

namespace qz::app {

QIcon ProgramIcon() {
    QIcon icon;
    for (int size : {16, 32, 48, 64, 128, 256})
        icon.addFile(QStringLiteral(":/qzdownsys/icons/qzdownsys-%1.png").arg(size),
                     QSize(size, size));
    return icon;
}

}  // namespace qz::app
