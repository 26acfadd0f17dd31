// The download-settings dialog: shows session.dialog and session.comFrm, and forwards the user's
// choices to the dialog's behaviour in the job layer.
#pragma once

#include <QDialog>
#include <QString>
#include <array>
#include <functional>
#include <vector>

#include "UserDialogs.h"
#include "job/ParameterChecks.h"
#include "job/Session.h"
#include "ports/PortListing.h"

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QTreeWidget;

namespace qz {
class DownloadControl;
}

namespace qz::app {

class ComFrm : public QDialog {
    Q_OBJECT
  public:
    ComFrm(Session& session, DownloadControl& control, UserDialogs& dialogs,
           QWidget* parent = nullptr);

    // Brings the controls in line with session.dialog and the captions with session.comFrm.
    void ShowState();
    // The device behind each port button, as its tooltip, and the detected serial devices.
    void ShowPortDevices();
    // The station's positions and their devices, below the ports; hidden again by the next
    // ShowPortDevices.
    void ShowStationDevices(const QString& text);
    // Where the detected devices come from: the port listing of this machine, which never opens a
    // device, unless a test gives its own.
    void SetDeviceLister(std::function<std::vector<SerialDeviceInfo>()> lister) {
        lister_ = std::move(lister);
    }
    // Stores the device of the list's row `row` as the chosen port's device ([COM] Device<k>);
    // false when no port is chosen or no such row is there.
    bool UseListedDevice(int row);

    // The focus to the first field that takes input: the first enabled text box, else the
    // chosen port (the first one when none is chosen).
    void FocusFirstField();

    // OK: the checks, and on success the dialog hides.
    void PressOk();
    // Cancel, Escape and the window frame's close button: nothing is stored.
    void reject() override;

  private:
    void ShowDetectedDevices();
    void TakeTexts();
    void ShowCaptions();
    // After a refused OK: the control the refusal names takes the focus, a text all selected.
    void FocusRefused(DialogField field);

    Session& session_;
    DownloadControl& control_;
    UserDialogs& dialogs_;

    QComboBox* plcSerialCombo_;
    QGroupBox* frame1_;
    QGroupBox* frame2_;
    QGroupBox* frame3_;
    QLineEdit* plcAddressText_;
    QLineEdit* lowVerText_;
    QLineEdit* highVerText_;
    QLineEdit* fileStartText_;
    QLineEdit* fileEndText_;
    std::array<QLabel*, 11> labels_{};  // Label1 .. Label11
    std::array<QRadioButton*, 8> optCOM_{};
    QButtonGroup* portGroup_;
    QCheckBox* fastLinkCheck_;
    QCheckBox* verifyCheck_;
    QPushButton* command1_;  // Cancel
    QPushButton* command2_;  // OK
    QGroupBox* devicesBox_;
    QTreeWidget* deviceList_;
    QPushButton* useDevice_;
    QLabel* stationDevices_;
    std::function<std::vector<SerialDeviceInfo>()> lister_;
    std::vector<SerialDeviceInfo> listed_;
};

}  // namespace qz::app
