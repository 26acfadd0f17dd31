// The program's icon, drawn at the sizes a desktop asks for, so that every window shows it
// without an SVG renderer.
#pragma once

#include <QIcon>

namespace qz::app {

QIcon ProgramIcon();

}  // namespace qz::app
