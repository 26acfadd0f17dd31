#include "QtSerialPort.h"

#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <QElapsedTimer>
#include <QSerialPort>
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "DeviceLock.h"

#if defined(__linux__)
#include <linux/serial.h>
#endif

namespace qz {

namespace {

// A write must be with the device before the call returns; a device that takes nothing for this
// long is stuck.
constexpr int kWriteBoundMs = 500;
// Reads of one pump: a pseudo-terminal may hand out what arrived in several pieces.
constexpr int kPumpReads = 8;

QSerialPort::Parity QtParity(char parity) {
    switch (parity) {
        case 'E':
            return QSerialPort::EvenParity;
        case 'O':
            return QSerialPort::OddParity;
        default:
            return QSerialPort::NoParity;
    }
}

// Unix98 pseudo-terminal slaves (136 to 143) and the old BSD ones (3).
bool IsPseudoTerminal(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
    unsigned m = major(st.st_rdev);
    return (m >= 136 && m <= 143) || m == 3;
}

}  // namespace

QtSerialPort::QtSerialPort()
    : port_(std::make_unique<QSerialPort>()), lockDirectories_(DefaultLockDirectories()) {
    QObject::connect(port_.get(), &QSerialPort::readyRead, [this] {
        if (onReadable_) onReadable_();
    });
}

bool QtSerialPort::SetOnReadable(std::function<void()> onReadable) {
    onReadable_ = std::move(onReadable);
    return true;
}

QtSerialPort::~QtSerialPort() {
    Close();
}

void QtSerialPort::SetDevice(const std::string& path) {
    device_ = path;
}

bool QtSerialPort::IsOpen() const {
    return port_->isOpen();
}

bool QtSerialPort::ApplySettings() {
    bool ok =
        port_->setBaudRate(settings_.Baud) &&
        port_->setDataBits(static_cast<QSerialPort::DataBits>(settings_.DataBits)) &&
        port_->setStopBits(settings_.StopBits == 2 ? QSerialPort::TwoStop : QSerialPort::OneStop) &&
        port_->setFlowControl(QSerialPort::NoFlowControl);
    if (!ok) return false;
    if (!port_->setParity(QtParity(settings_.Parity))) {
        // A pseudo-terminal keeps no parity; a serial device that refuses one cannot talk to
        // the controller.
        if (!port_->isOpen() || !IsPseudoTerminal(static_cast<int>(port_->handle()))) return false;
        port_->clearError();
    }
    return true;
}

void QtSerialPort::SetSettings(const LineSettings& settings) {
    settings_ = settings;
    if (!port_->isOpen()) return;  // Open applies them
    if (failed_) return;
    if (!ApplySettings()) {
        Fail("the line settings " + settings_.ToString() + " cannot be set (" +
             port_->errorString().toStdString() + ")");
    }
}

bool QtSerialPort::Open() {
    if (port_->isOpen()) return true;
    failed_ = false;
    error_.clear();
    if (device_.empty()) {
        error_ = std::strerror(ENODEV);
        return false;
    }
    // Qt honours only the lock files in its own form and may take an old one of another tool
    // for stale; look first.
    if (auto holder = FindLockFileHolder(device_, lockDirectories_)) {
        error_ = BusyReason("lock file " + holder->LockFile + " of process " +
                            std::to_string(holder->Pid));
        return false;
    }
    port_->setPortName(QString::fromStdString(device_));
    port_->setReadBufferSize(static_cast<qint64>(kBufferSize));
    if (!ApplySettings() || !port_->open(QIODevice::ReadWrite)) {
        error_ = port_->errorString().toStdString();
        port_->clearError();
        if (port_->isOpen()) port_->close();
        return false;
    }
    // Tools that lock with flock (picocom, pyserial) see us, and we see them.
    if (::flock(static_cast<int>(port_->handle()), LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        port_->close();
        port_->clearError();
        error_ = err == EWOULDBLOCK ? BusyReason("locked by another program") : std::strerror(err);
        return false;
    }
    // Settings made before the open that a pseudo-terminal refuses show only now.
    if (!ApplySettings()) {
        error_ = "the line settings " + settings_.ToString() + " cannot be set (" +
                 port_->errorString().toStdString() + ")";
        port_->close();
        port_->clearError();
        return false;
    }
    // A device without modem lines refuses RTS; that is no fault.
    port_->setRequestToSend(rts_);
    port_->clearError();
    return true;
}

void QtSerialPort::Close() {
    if (!port_->isOpen()) return;
#if defined(__linux__)
    if (savedSerialFlags_) {
        const int fd = static_cast<int>(port_->handle());
        serial_struct serial{};
        if (::ioctl(fd, TIOCGSERIAL, &serial) == 0) {
            serial.flags = *savedSerialFlags_;
            ::ioctl(fd, TIOCSSERIAL, &serial);
        }
    }
#endif
    savedSerialFlags_.reset();
    port_->close();  // the flock goes with the descriptor
    port_->clearError();
}

int QtSerialPort::Descriptor() const {
    return port_->isOpen() ? static_cast<int>(port_->handle()) : -1;
}

bool QtSerialPort::SetLowLatency(bool on) {
    if (!port_->isOpen() || failed_) return false;
#if defined(__linux__)
    const int fd = static_cast<int>(port_->handle());
    serial_struct serial{};
    if (::ioctl(fd, TIOCGSERIAL, &serial) != 0) return false;
    const int before = serial.flags;
    serial.flags = on ? (before | ASYNC_LOW_LATENCY) : (before & ~ASYNC_LOW_LATENCY);
    if (serial.flags != before && ::ioctl(fd, TIOCSSERIAL, &serial) != 0) return false;
    // Some drivers accept the call and drop the flag; only a read-back tells.
    if (::ioctl(fd, TIOCGSERIAL, &serial) != 0) return false;
    const bool took = ((serial.flags & ASYNC_LOW_LATENCY) != 0) == on;
    if (took && serial.flags != before && !savedSerialFlags_) savedSerialFlags_ = before;
    return took;
#else
    (void)on;
    return false;
#endif
}

void QtSerialPort::SetRts(bool on) {
    rts_ = on;
    if (!port_->isOpen() || failed_) return;
    port_->setRequestToSend(on);
    port_->clearError();
}

void QtSerialPort::Fail(const std::string& reason) {
    failed_ = true;
    error_ = reason;
    port_->clearError();
}

bool QtSerialPort::DeviceGone() const {
    pollfd pfd{static_cast<int>(port_->handle()), POLLIN, 0};
    if (::poll(&pfd, 1, 0) < 0) return false;
    return (pfd.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

bool QtSerialPort::Sound() {
    if (failed_) return false;
    if (!port_->isOpen()) return true;
    const QSerialPort::SerialPortError error = port_->error();
    const bool fault = error != QSerialPort::NoError && error != QSerialPort::TimeoutError &&
                       error != QSerialPort::UnsupportedOperationError;
    if (!fault && !DeviceGone()) {
        port_->clearError();
        return true;
    }
    // Our own look at the device says more than Qt here: after a hang-up its reads return
    // nothing, and the text it gives then belongs to an older call.
    std::string reason;
    struct stat st {};
    if (::stat(device_.c_str(), &st) != 0)
        reason = "the device is gone";
    else if (DeviceGone())
        reason = "the device hung up";
    else
        reason = port_->errorString().toStdString();
    Fail(reason);
    return false;
}

void QtSerialPort::Pump() {
    if (!port_->isOpen() || failed_) return;
    // Without an event loop nothing reads for us: take what the device holds, up to the limit
    // of the receive buffer (Qt leaves the rest with the device).
    for (int i = 0; i < kPumpReads; ++i) {
        if (port_->bytesAvailable() >= static_cast<qint64>(kBufferSize)) break;
        if (!port_->waitForReadyRead(0)) break;
    }
    Sound();
}

std::size_t QtSerialPort::BytesWaiting() {
    Pump();
    if (!port_->isOpen() || failed_) return 0;
    return std::min(static_cast<std::size_t>(port_->bytesAvailable()), kBufferSize);
}

Bytes QtSerialPort::Read() {
    Pump();
    if (!port_->isOpen() || failed_) return {};
    const qint64 count = std::min(port_->bytesAvailable(), static_cast<qint64>(kBufferSize));
    if (count <= 0) return {};
    QByteArray data = port_->read(count);
    Sound();
    return Bytes(data.begin(), data.end());
}

void QtSerialPort::DiscardInput() {
    if (!port_->isOpen() || failed_) return;
    port_->clear(QSerialPort::Input);
    Sound();
}

bool QtSerialPort::Write(const Bytes& data) {
    if (!port_->isOpen() || failed_) return false;
    const qint64 size = static_cast<qint64>(data.size());
    if (size == 0) return true;
    if (port_->write(reinterpret_cast<const char*>(data.data()), size) != size) {
        if (Sound()) Fail("the bytes cannot be queued for the device");
        return false;
    }
    // Hand the bytes to the device now: nothing else would before the next call.
    port_->flush();
    QElapsedTimer timer;
    timer.start();
    while (port_->bytesToWrite() > 0 && timer.elapsed() < kWriteBoundMs) {
        if (!port_->waitForBytesWritten(static_cast<int>(kWriteBoundMs - timer.elapsed()))) break;
    }
    if (!Sound()) return false;
    if (port_->bytesToWrite() > 0) {
        Fail("the device takes no bytes");
        return false;
    }
    return true;
}

}  // namespace qz
