/*
 * Runs the download-settings dialog as a view over session_.dialog, which holds its values between
 * uses. ShowState copies that state into the controls, while the signal handlers wired in the
 * constructor pass user input back into the session. PressOk and reject first collect the current
 * texts and port marks through TakeTexts, then let the job layer decide what follows. The lower
 * part lists serial devices: ShowDetectedDevices fills listed_ and the tree in the same order, and
 * UseListedDevice turns a row of it into a stored setting for the chosen port.
 */
#include "ComFrm.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFont>
#include <QFontDatabase>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>

#include "FrmMain.h"
#include "executor/DownloadControl.h"
#include "job/SettingsDialog.h"
#include "ports/PortListing.h"

namespace qz::app {

namespace {

// The bytes are read as UTF-8, the same encoding toStdString writes in the other direction.
QString Q(const std::string& text) {
    return QString::fromStdString(text);
}

// An ampersand in a caption from the language file is text, not the mark of a mnemonic.
QString Literal(const std::string& text) {
    // Qt draws a doubled ampersand as one: "A&B" is handed over as "A&&B" and appears as "A&B".
    return Q(text).replace(QLatin1Char('&'), QStringLiteral("&&"));
}

// A caption from the language file; before the first load the design-time caption stays.
// Labels show plain text (never markup); only a label with a buddy takes mnemonics.
void SetCaption(QWidget* widget, const std::string& text) {
    if (text.empty()) return;
    if (auto* label = qobject_cast<QLabel*>(widget)) {
        // A label without a buddy draws its text as it stands, so doubling the ampersand there
        // would show two of them.
        label->setText(label->buddy() != nullptr ? Literal(text) : Q(text));
    } else if (auto* box = qobject_cast<QGroupBox*>(widget)) {
        box->setTitle(Literal(text));
    } else if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
        button->setText(Literal(text));
    }
}

// Leaves the cursor where it is when the text is already there.
void ShowText(QLineEdit* edit, const std::string& text) {
    const QString value = Q(text);
    // setText moves the cursor to the end and drops the selection, which would disturb a user who
    // is typing when a state change arrives.
    if (edit->text() != value) edit->setText(value);
}

QLineEdit* MakeField(QWidget* parent, const char* name) {
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(QString::fromLatin1(name));
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    edit->setFont(mono);
    // Measured after the font is set, since the width of ten digits depends on it.
    edit->setMinimumWidth(edit->fontMetrics().horizontalAdvance(QStringLiteral("0000000000")));
    return edit;
}

// The texts of the detected-device list, from the [COMFRM] section; English where one is missing.
QString DeviceText(const Session& session, const char* key, const char* english) {
    const std::string text = session.language.ReadLanguage("COMFRM", key);
    // A text of "1" counts as missing, just like an empty one.
    return text.empty() || text == "1" ? QString::fromUtf8(english) : Q(text);
}

// What the engineer calls a device: its stable by-id link where it has one.
std::string StoredName(const SerialDeviceInfo& info) {
    return info.ById.empty() ? info.Device : info.ById;
}

}  // namespace

// Builds the controls with design-time captions, wires them, and at the end fills them from the
// session. ShowState and ShowPortDevices touch nearly every control, so they must stay after the
// last one is created.
ComFrm::ComFrm(Session& session, DownloadControl& control, UserDialogs& dialogs, QWidget* parent)
    : QDialog(parent), session_(session), control_(control), dialogs_(dialogs) {
    setObjectName(QStringLiteral("comFrm"));
    setWindowTitle(QStringLiteral("下载设置"));
    // CustomizeWindowHint switches off the default window decorations, leaving just the title and
    // the close button named here.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowCloseButtonHint);
    // The main window opens the dialog with show(), which returns at once and blocks nothing by
    // itself; the modality is what keeps input away from the other windows.
    setModal(true);
    setWindowModality(Qt::ApplicationModal);

    for (std::size_t i = 0; i < labels_.size(); ++i) {
        labels_[i] = new QLabel;  // placed into its frame by the layouts below
        labels_[i]->setTextFormat(Qt::PlainText);
        labels_[i]->setObjectName(QStringLiteral("Label%1").arg(i + 1));
    }
    // Takes the one-based number of the object name: label(3) is labels_[2], named Label3.
    auto label = [this](int number) { return labels_[static_cast<std::size_t>(number - 1)]; };
    label(3)->setText(QStringLiteral("PLC系列"));
    label(1)->setText(QStringLiteral("PLC下载地址："));
    label(4)->setText(QStringLiteral("最低版本地址："));
    label(6)->setText(QStringLiteral("最高版本地址："));
    label(8)->setText(QStringLiteral("起始地址："));
    label(9)->setText(QStringLiteral("结束地址："));
    for (int n : {2, 5, 7, 10, 11}) label(n)->setText(QStringLiteral("H(16进制)"));

    plcSerialCombo_ = new QComboBox(this);
    plcSerialCombo_->setObjectName(QStringLiteral("PlcSerialCombo"));
    // The position in this list is the series index handed to SelectSeries and read back from
    // SeriesIndex, so "QZ6/QZ8" is 2. Reordering the entries would change what a stored index
    // means.
    plcSerialCombo_->addItems({QStringLiteral("QZ1"), QStringLiteral("QZ2"),
                               QStringLiteral("QZ6/QZ8"), QStringLiteral("QZ4")});
    // A combo box selects its first entry when items are added to an empty one; -1 takes that
    // back, so that no series appears chosen.
    plcSerialCombo_->setCurrentIndex(-1);
    label(3)->setBuddy(plcSerialCombo_);

    frame1_ = new QGroupBox(QStringLiteral("PLC下载地址"), this);
    frame1_->setObjectName(QStringLiteral("Frame1"));
    plcAddressText_ = MakeField(frame1_, "PlcAddressText");
    lowVerText_ = MakeField(frame1_, "LowVerText");
    highVerText_ = MakeField(frame1_, "HighVerText");
    auto* grid1 = new QGridLayout(frame1_);
    // Per row, the label left of the field and the one right of it: {4, 5} puts Label4 before
    // lowVerText_ and Label5 after it.
    const std::array<std::array<int, 2>, 3> rows1 = {{{1, 2}, {4, 5}, {6, 7}}};
    const std::array<QLineEdit*, 3> fields1 = {plcAddressText_, lowVerText_, highVerText_};
    for (int r = 0; r < 3; ++r) {
        QLabel* name = label(rows1[r][0]);
        // The buddy also decides how SetCaption treats an ampersand in this label.
        name->setBuddy(fields1[r]);
        grid1->addWidget(name, r, 0);
        grid1->addWidget(fields1[r], r, 1);
        grid1->addWidget(label(rows1[r][1]), r, 2);
    }

    frame3_ = new QGroupBox(QStringLiteral("下载文件地址"), this);
    frame3_->setObjectName(QStringLiteral("Frame3"));
    fileStartText_ = MakeField(frame3_, "FileStartText");
    fileEndText_ = MakeField(frame3_, "FileEndText");
    auto* grid3 = new QGridLayout(frame3_);
    const std::array<std::array<int, 2>, 2> rows3 = {{{8, 10}, {9, 11}}};
    const std::array<QLineEdit*, 2> fields3 = {fileStartText_, fileEndText_};
    for (int r = 0; r < 2; ++r) {
        QLabel* name = label(rows3[r][0]);
        name->setBuddy(fields3[r]);
        grid3->addWidget(name, r, 0);
        grid3->addWidget(fields3[r], r, 1);
        grid3->addWidget(label(rows3[r][1]), r, 2);
    }

    frame2_ = new QGroupBox(QStringLiteral("端口设置"), this);
    frame2_->setObjectName(QStringLiteral("Frame2"));
    portGroup_ = new QButtonGroup(this);
    portGroup_->setExclusive(true);
    auto* grid2 = new QGridLayout(frame2_);
    for (int k = 0; k < 8; ++k) {
        auto* button = new QRadioButton(QStringLiteral("COM%1").arg(k + 1), frame2_);
        button->setObjectName(QStringLiteral("optCOM%1").arg(k));
        // The explicit id is the zero-based port, COM1 being 0. Ids given by Qt itself would be
        // negative, and UseListedDevice reads a negative id as "no port chosen".
        portGroup_->addButton(button, k);
        // Two rows of four: k = 5, which is COM6, lands in row 1, column 1.
        grid2->addWidget(button, k / 4, k % 4);
        optCOM_[static_cast<std::size_t>(k)] = button;
    }

    fastLinkCheck_ = new QCheckBox(QStringLiteral("快速下载"), this);
    fastLinkCheck_->setObjectName(QStringLiteral("FastLinkCheck"));
    verifyCheck_ = new QCheckBox(QStringLiteral("下载后校验"), this);
    verifyCheck_->setObjectName(QStringLiteral("VerifyCheck"));

    command2_ = new QPushButton(QStringLiteral("确定"), this);
    command2_->setObjectName(QStringLiteral("Command2"));
    command2_->setDefault(true);
    command1_ = new QPushButton(QStringLiteral("取消"), this);
    command1_->setObjectName(QStringLiteral("Command1"));
    // Push buttons in a dialog are auto-default and become the default one on taking the focus;
    // with that off, command2_ stays the default.
    command1_->setAutoDefault(false);

    auto* seriesRow = new QHBoxLayout;
    seriesRow->addWidget(label(3));
    seriesRow->addWidget(plcSerialCombo_, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(command2_);
    buttons->addWidget(command1_);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(seriesRow);
    layout->addWidget(frame1_);
    layout->addWidget(frame3_);
    layout->addWidget(frame2_);

    devicesBox_ =
        new QGroupBox(DeviceText(session_, "DetectedDevices", "Detected serial devices"), this);
    devicesBox_->setObjectName(QStringLiteral("DetectedDevices"));
    deviceList_ = new QTreeWidget(devicesBox_);
    deviceList_->setObjectName(QStringLiteral("DeviceList"));
    deviceList_->setRootIsDecorated(false);
    deviceList_->setHeaderLabels({DeviceText(session_, "DeviceColumn", "Device"),
                                  DeviceText(session_, "DescriptionColumn", "Description"),
                                  DeviceText(session_, "SerialColumn", "USB serial"),
                                  DeviceText(session_, "StateColumn", "State"),
                                  DeviceText(session_, "PortColumn", "Port")});
    deviceList_->setMinimumWidth(520);
    deviceList_->setFixedHeight(deviceList_->fontMetrics().height() * 7);
    useDevice_ =
        new QPushButton(DeviceText(session_, "UseDevice", "Use for the chosen port"), devicesBox_);
    useDevice_->setObjectName(QStringLiteral("UseDeviceButton"));
    useDevice_->setAutoDefault(false);
    auto* devicesLayout = new QVBoxLayout(devicesBox_);
    devicesLayout->addWidget(deviceList_);
    auto* useRow = new QHBoxLayout;
    useRow->addStretch(1);
    useRow->addWidget(useDevice_);
    devicesLayout->addLayout(useRow);
    layout->addWidget(devicesBox_);
    stationDevices_ = new QLabel(this);
    stationDevices_->setObjectName(QStringLiteral("StationDevices"));
    stationDevices_->setTextFormat(Qt::PlainText);
    // Lets the user select and copy the device names.
    stationDevices_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    stationDevices_->hide();
    layout->addWidget(stationDevices_);
    connect(useDevice_, &QPushButton::clicked, this, [this] {
        // Without a current item the index is -1, which UseListedDevice turns down.
        UseListedDevice(deviceList_->indexOfTopLevelItem(deviceList_->currentItem()));
    });
    connect(deviceList_, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* item) {
        UseListedDevice(deviceList_->indexOfTopLevelItem(item));
    });
    auto* checks = new QHBoxLayout;
    checks->addWidget(fastLinkCheck_);
    checks->addWidget(verifyCheck_);
    checks->addStretch(1);
    layout->addLayout(checks);
    layout->addLayout(buttons);
    // Ties the dialog's size to its size hint: it grows and shrinks as the station text appears or
    // captions change, and the user cannot resize it.
    layout->setSizeConstraint(QLayout::SetFixedSize);

    // The series changes the job at once, before and without OK.
    connect(plcSerialCombo_, &QComboBox::activated, this,
            [this](int index) { SelectSeries(session_, index); });
    // idClicked, like activated and clicked on the other controls, comes from user action and not
    // from setChecked or setCurrentIndex. ShowState can therefore set the controls without calling
    // back into the session.
    connect(portGroup_, &QButtonGroup::idClicked, this, [this](int k) { SelectPort(session_, k); });
    connect(fastLinkCheck_, &QCheckBox::clicked, this,
            [this](bool on) { SetFastLink(session_, on); });
    connect(verifyCheck_, &QCheckBox::clicked, this, [this](bool on) { SetVerify(session_, on); });
    // Typed texts go to the dialog's state as they are typed, so that a state change raised
    // meanwhile (the series list) shows them rather than older ones.
    const std::array<std::pair<QLineEdit*, std::string DialogState::*>, 5> fields = {{
        {plcAddressText_, &DialogState::PlcAddressText},
        {lowVerText_, &DialogState::LowVerText},
        {highVerText_, &DialogState::HighVerText},
        {fileStartText_, &DialogState::FileStartText},
        {fileEndText_, &DialogState::FileEndText},
    }};
    for (const auto& [edit, member] : fields) {
        // textEdited is not sent for setText, so ShowText does not write back what it has just
        // read. The init-capture copies the member pointer, because C++17 does not allow a
        // structured binding to be captured by its name.
        connect(edit, &QLineEdit::textEdited, this, [this, member = member](const QString& text) {
            session_.dialog.*member = text.toStdString();
        });
    }
    connect(command2_, &QPushButton::clicked, this, &ComFrm::PressOk);
    connect(command1_, &QPushButton::clicked, this, &ComFrm::reject);

    ShowState();
    ShowPortDevices();
}

// Replaces the captions for which session_.comFrm has a text; the others keep what they show. The
// labels_ indices are one below the label numbers, so labels_[2] is Label3.
void ComFrm::ShowCaptions() {
    const ComFrmTexts& t = session_.comFrm;
    if (!t.DownLoadSet.empty()) setWindowTitle(WindowTitleText(t.DownLoadSet));
    SetCaption(frame2_, t.CommSet);
    SetCaption(labels_[2], t.PLCSeries);
    SetCaption(frame1_, t.PLCDownLoadAddress);
    SetCaption(labels_[0], t.PLCDownLoadAddressInfo);
    SetCaption(labels_[3], t.LowVerAddress);
    SetCaption(labels_[5], t.HighVerAddress);
    SetCaption(frame3_, t.DownLoadFileAddress);
    SetCaption(labels_[7], t.StartAddress);
    SetCaption(labels_[8], t.ENDAddress);
    for (int n : {7, 2, 5, 10, 11}) SetCaption(labels_[static_cast<std::size_t>(n - 1)], t.Hex);
    SetCaption(command1_, t.CancelButton);
    SetCaption(command2_, t.OKButton);
    SetCaption(fastLinkCheck_, t.FastDownload);
    SetCaption(verifyCheck_, t.VerifyAfterDownload);

    // The fields of both frames line up: their labels share one width.
    int width = 0;
    for (int n : {1, 4, 6, 8, 9}) {
        QLabel* label = labels_[static_cast<std::size_t>(n - 1)];
        // The width set by an earlier call is dropped before measuring, so that the column follows
        // the present texts and can become narrower again.
        label->setMinimumWidth(0);
        width = std::max(width, label->sizeHint().width());
    }
    // The widest caption sets the width: hints of 80, 120, 110, 60 and 60 give 120 for the five
    // labels, although they stand in two separate grids.
    for (int n : {1, 4, 6, 8, 9}) labels_[static_cast<std::size_t>(n - 1)]->setMinimumWidth(width);
}

// Works in one direction, from the state to the controls, and may be called repeatedly, also while
// the user is typing.
void ComFrm::ShowState() {
    ShowCaptions();
    const DialogState& d = session_.dialog;
    ShowText(plcAddressText_, d.PlcAddressText);
    ShowText(lowVerText_, d.LowVerText);
    ShowText(highVerText_, d.HighVerText);
    ShowText(fileStartText_, d.FileStartText);
    ShowText(fileEndText_, d.FileEndText);
    {
        const QSignalBlocker block(plcSerialCombo_);
        // An index outside the list shows as no selection: with the four entries, both 4 and -5
        // become -1.
        const int index =
            d.SeriesIndex >= 0 && d.SeriesIndex < plcSerialCombo_->count() ? d.SeriesIndex : -1;
        if (plcSerialCombo_->currentIndex() != index) plcSerialCombo_->setCurrentIndex(index);
    }
    for (QWidget* w :
         std::initializer_list<QWidget*>{plcAddressText_, lowVerText_, highVerText_, fileStartText_,
                                         fileEndText_, plcSerialCombo_}) {
        w->setEnabled(d.FieldsEnabled);
    }
    fastLinkCheck_->setChecked(d.FastLink);
    fastLinkCheck_->setEnabled(d.SwitchesEnabled);
    // The handshake link has no read-back: its verify box shows no tick and takes none.
    const bool verifyAvailable = VerifyAvailable(d);
    verifyCheck_->setEnabled(verifyAvailable && d.SwitchesEnabled);
    // d.Verify itself stays untouched, so a tick hidden while verifying is unavailable comes back
    // once it is available again.
    verifyCheck_->setChecked(verifyAvailable && d.Verify);
    // An exclusive group cannot show "no port chosen", which is the state before any choice.
    const QSignalBlocker block(portGroup_);
    // While the group is exclusive, Qt refuses to uncheck its checked button, so an old mark would
    // survive a state with no port chosen.
    portGroup_->setExclusive(false);
    for (std::size_t k = 0; k < optCOM_.size(); ++k) optCOM_[k]->setChecked(d.PortButtons[k]);
    // Switched back on after the marks are set, so that a click again moves the mark from one port
    // to another.
    portGroup_->setExclusive(true);
}

void ComFrm::ShowPortDevices() {
    for (std::size_t k = 0; k < optCOM_.size(); ++k) {
        // DeviceForPort counts ports from 1, the array from 0: optCOM_[0] shows the device of port
        // 1.
        const std::string device = control_.DeviceForPort(static_cast<int>(k) + 1);
        // What the system tells about a device that is there: the adapter, its USB ids.
        const auto info = DescribeSerialDevice("/", device);
        const std::string summary = info ? SerialDeviceSummary(*info) : std::string();
        // The device name stands alone when there is no summary; otherwise the summary follows on
        // a second line.
        optCOM_[k]->setToolTip(Q(summary.empty() ? device : device + "\n" + summary));
    }
    stationDevices_->hide();
    ShowDetectedDevices();
}

// Reads the devices afresh and rebuilds the rows. Row n must remain listed_[n], because
// UseListedDevice finds its device by row number; sorting or filtering the tree alone would store
// the wrong device.
void ComFrm::ShowDetectedDevices() {
    std::vector<std::string> known;
    for (int k = 1; k <= 8; ++k) known.push_back(control_.DeviceForPort(k));
    listed_ = lister_ ? lister_() : ListSerialDevices("/", known);
    const QString free = DeviceText(session_, "DeviceFree", "free");
    const QString busy = DeviceText(session_, "DeviceBusy", "busy: ");
    const QString forbidden = DeviceText(session_, "DeviceForbidden", "no permission, group ");
    // Taken before clear(), which deletes the items; it is -1 when no row was current.
    const int current = deviceList_->indexOfTopLevelItem(deviceList_->currentItem());
    deviceList_->clear();
    const AccessIdentity who = AccessIdentity::OfThisProcess();
    for (const SerialDeviceInfo& info : listed_) {
        // Told from the node's mode, the lock files and /proc: nothing is opened.
        const SerialDeviceAccess access = CheckSerialDeviceAccess("/", info.Device, who);
        QString state = free;
        // Being held outranks a missing permission: a device that is both shows as busy, with its
        // holder.
        if (access.Held) {
            state = busy + Q(access.HeldBy);
        } else if (!access.MayOpen) {
            state = forbidden + Q(access.Group);
        }
        QStringList ports;
        for (int k = 1; k <= 8; ++k) {
            // A port's setting may hold a by-id name while the listing carries info.Device, so the
            // port's name is resolved before the two are compared. A device set for ports 1 and 3
            // shows "COM1, COM3".
            if (ResolveDevice("/", control_.DeviceForPort(k)) == info.Device)
                ports << QStringLiteral("COM%1").arg(k);
        }
        QString description = Q(info.Description);
        // The comma is added just between two present parts: description D and manufacturer M give
        // "D, M", M alone gives "M".
        if (!info.Manufacturer.empty())
            description +=
                (description.isEmpty() ? QString() : QStringLiteral(", ")) + Q(info.Manufacturer);
        auto* item = new QTreeWidgetItem(
            deviceList_, {Q(StoredName(info)), description, Q(info.SerialNumber), state,
                          ports.join(QStringLiteral(", "))});
        item->setToolTip(0, Q(info.Device));
    }
    // The selection is restored by row number, not by device. If row 3 was current and three rows
    // remain, nothing is selected here.
    if (current >= 0 && current < deviceList_->topLevelItemCount())
        deviceList_->setCurrentItem(deviceList_->topLevelItem(current));
    for (int c = 0; c < deviceList_->columnCount(); ++c) deviceList_->resizeColumnToContents(c);
    // Depends on the list alone; whether a row and a port are chosen is checked in UseListedDevice
    // after the click.
    useDevice_->setEnabled(!listed_.empty());
}

// Besides a missing port or row, a failed write of the setting also returns false, and then the
// list and tooltips stay as they were.
bool ComFrm::UseListedDevice(int row) {
    const int k = portGroup_->checkedId();
    // A negative row has to be turned down before the cast to size_t below, which would make a
    // huge index of it.
    if (row < 0 || row >= static_cast<int>(listed_.size()) || k < 0) return false;
    // This reference points into listed_, which ShowPortDevices replaces further down, so info
    // must not be used after that call.
    const SerialDeviceInfo& info = listed_[static_cast<std::size_t>(row)];
    // A by-id name beyond the settings reader's length would not be read back: the node then.
    std::string name = StoredName(info);
    // A name of 127 bytes is still stored as it is; from 128 on the device node takes its place.
    if (name.size() > 127) name = info.Device;
    // The button id is zero-based and the key one-based: id 2, the COM3 button, writes Device3.
    if (!session_.settings.WriteSetting("COM", "Device" + std::to_string(k + 1), name))
        return false;
    // Both the tooltips and the list's port column come from DeviceForPort, so they are rebuilt
    // after the setting has changed.
    ShowPortDevices();
    return true;
}

// An empty text hides the label instead of leaving a blank line under the device list.
void ComFrm::ShowStationDevices(const QString& text) {
    stationDevices_->setText(text);
    stationDevices_->setVisible(!text.isEmpty());
}

void ComFrm::FocusFirstField() {
    for (QLineEdit* edit :
         {plcAddressText_, lowVerText_, highVerText_, fileStartText_, fileEndText_}) {
        // ShowState enables or disables the five text boxes together, so after it the focus goes
        // to the first box or past them to the ports.
        if (edit->isEnabled()) {
            edit->setFocus(Qt::OtherFocusReason);
            // With the text selected, typing replaces the old value at once.
            edit->selectAll();
            return;
        }
    }
    QAbstractButton* port = portGroup_->checkedButton();
    (port != nullptr ? port : optCOM_[0])->setFocus(Qt::OtherFocusReason);
}

// The opposite of ShowState, for the texts and the port marks. Series, fast link and verify are
// left out because their own handlers pass them to the session on each user action.
void ComFrm::TakeTexts() {
    DialogState& d = session_.dialog;
    d.PlcAddressText = plcAddressText_->text().toStdString();
    d.LowVerText = lowVerText_->text().toStdString();
    d.HighVerText = highVerText_->text().toStdString();
    d.FileStartText = fileStartText_->text().toStdString();
    d.FileEndText = fileEndText_->text().toStdString();
    for (std::size_t k = 0; k < optCOM_.size(); ++k) d.PortButtons[k] = optCOM_[k]->isChecked();
}

// The state is brought up to date first, because the checks get the session and not the controls.
void ComFrm::PressOk() {
    TakeTexts();
    DialogField refused = DialogField::None;
    // This is the job layer's function, whose name differs from this method's just in its last
    // letter. If it refuses without naming a field, refused stays None and the focus does not
    // move.
    if (qz::PressOK(session_, dialogs_, &refused)) {
        // Hides the dialog without destroying it; the main window keeps the object and shows it
        // again next time.
        accept();
        return;
    }
    FocusRefused(refused);
}

// Looks the field up in a table; one that is not listed, such as None, leaves the focus where it
// is.
void ComFrm::FocusRefused(DialogField field) {
    // A refusal over the port goes to the first radio button, whichever port is marked.
    const std::array<std::pair<DialogField, QWidget*>, 7> controls = {{
        {DialogField::PlcAddress, plcAddressText_},
        {DialogField::LowVer, lowVerText_},
        {DialogField::HighVer, highVerText_},
        {DialogField::FileStart, fileStartText_},
        {DialogField::FileEnd, fileEndText_},
        {DialogField::Series, plcSerialCombo_},
        {DialogField::Port, optCOM_[0]},
    }};
    QWidget* target = nullptr;
    for (const auto& [which, control] : controls) {
        if (which == field) target = control;
    }
    // Fields filled from the file's block are disabled: the user cannot mend them here.
    if (target == nullptr || !target->isEnabled()) return;
    target->setFocus(Qt::OtherFocusReason);
    // Just the text boxes have a text to select; the series list and the port button merely take
    // the focus.
    if (auto* edit = qobject_cast<QLineEdit*>(target)) edit->selectAll();
}

// QDialog sends Escape and the window's close button through this virtual method, so the cancel
// steps run for them as well as for command1_.
void ComFrm::reject() {
    // Comes before PressCancel, so that the job layer finds in the state what the controls show.
    TakeTexts();
    PressCancel(session_);
    // The qualified call reaches the base class, which hides the dialog; an unqualified one would
    // call this method again without end.
    QDialog::reject();
}

}  // namespace qz::app
