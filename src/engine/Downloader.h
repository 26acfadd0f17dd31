// The download control wired to both link protocols: what the window and the command-line tool
// hold for a program run.
#pragma once

#include "bootmode/BootModeLink.h"
#include "handshake/HandshakeLink.h"
#include "link/DownloadControl.h"

namespace qz {

class Downloader {
public:
    Downloader(Session& session, SerialPort& port, Clock& clock, TimerControl& timers,
               DeviceProbe& probe)
        : control(session, port, clock, timers, probe), bootMode(control), handshake(control) {
        control.SetBootModeLink(&bootMode);
        control.SetHandshakeLink(&handshake);
    }

    DownloadControl control;
    BootModeLink bootMode;
    HandshakeLink handshake;
};

}  // namespace qz
