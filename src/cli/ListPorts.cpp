#include "ListPorts.h"

#include <QSerialPortInfo>
#include <iostream>

#include "ports/PortListing.h"

namespace qz::cli {

int ListPorts() {
    // Qt's list, and what /dev/serial/by-id and sysfs add to it.
    std::vector<std::string> known;
    for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts())
        known.push_back(info.systemLocation().toStdString());
    PosixDeviceProbe probe;
    std::cout << SerialDeviceListing("/", ListSerialDevices("/", known), probe);
    return 0;
}

}  // namespace qz::cli
