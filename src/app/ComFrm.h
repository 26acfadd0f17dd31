// The download-settings dialog: shows session.dialog and session.comFrm, and forwards the user's
// choices to the dialog's behaviour in the job layer.
#pragma once

#include <QDialog>
#include <array>

#include "UserDialogs.h"
#include "job/ParameterChecks.h"
#include "job/Session.h"

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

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
    // The device behind each port button, as its tooltip.
    void ShowPortDevices();

    // The focus to the first field that takes input: the first enabled text box, else the
    // chosen port (the first one when none is chosen).
    void FocusFirstField();

    // OK: the checks, and on success the dialog hides.
    void PressOk();
    // Cancel, Escape and the window frame's close button: nothing is stored.
    void reject() override;

  private:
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
};

}  // namespace qz::app
