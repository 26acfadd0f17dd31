/*
 * Works out the menu's enabled states, captions and window title from the session and the running
 * flag, without touching a widget; the caller applies the result and asks again after either
 * changes.
 */
#include "MenuModel.h"

namespace qz::app {

const std::string& DownLoadCaptionFor(const Session& session) {
    return session.job.DownMode == 0 ? session.frmMain.factoryDownLoad : session.frmMain.satrtDown;
}

MenuState MenuStateOf(const Session& session, bool running) {
    const JobStatus& status = session.status;
    MenuState menu;
    menu.FileOpenEnabled = !running;
    menu.DownSetEnabled = !running && status.FileUsable;
    // Not tied to `running`, because during a run this same command stops it.
    menu.DownLoadEnabled = status.Accepted;
    menu.DownLoadCaption = running ? session.frmMain.StopDownLoad : DownLoadCaptionFor(session);
    menu.WindowTitle = status.OpenedFileName.empty()
                           ? session.frmMain.frmMainCaption
                           : session.frmMain.QZSeriesPLCTOOL + status.OpenedFileName;
    return menu;
}

}  // namespace qz::app
