/*
 * Derives the menu state from one running flag and notifies the shell last, once every entry is
 * set.
 */
#include "RunMenu.h"

#include "StartUp.h"

namespace qz {

void ShowRunInMenu(Session& session, bool running) {
    session.menu.FileOpenEnabled = !running;
    session.menu.DownSetEnabled = !running;
    session.menu.DownLoadCaption =
        running ? session.frmMain.StopDownLoad : DownLoadCaptionFor(session);
    session.NotifyStateChanged();
}

}  // namespace qz
