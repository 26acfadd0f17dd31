#include "ListPorts.h"

#include <iostream>

#include "ports/PortListing.h"

namespace qz::cli {

int ListPorts() {
    // From /dev/serial/by-id, sysfs, lock files and /proc only: no device is opened, since an
    // open raises DTR and RTS.
    std::cout << SerialDeviceListing("/", ListSerialDevices("/", {}));
    return 0;
}

}  // namespace qz::cli
