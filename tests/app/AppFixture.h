// A program folder, a session and the main window on an in-memory port with a manual clock. The
// message boxes and the file dialog are answered by FakeDialogs, so no test waits on a window.
#pragma once

#include <QAction>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTimer>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ComFrm.h"
#include "FrmMain.h"
#include "UserDialogs.h"
#include "config/KeyFile.h"
#include "job/JobFixture.h"
#include "support/Harness.h"

namespace qz::apptest {

using jobtest::Bytes;

class FakeDialogs : public app::UserDialogs {
  public:
    void ShowMessage(const std::string& text) override { messages.push_back(text); }
    std::optional<std::string> ChooseFile(QWidget*,
                                          const app::FileDialogRequest& request) override {
        requests.push_back(request);
        if (answers.empty()) return std::nullopt;  // Cancel
        std::optional<std::string> answer = answers.front();
        answers.pop_front();
        return answer;
    }

    std::deque<std::optional<std::string>> answers;
    std::vector<app::FileDialogRequest> requests;
    std::vector<std::string> messages;
};

// Which language files the program folder holds. Tagged files give every key the text of its
// field name behind "C-" or "E-", so a test sees which key and which file a text came from.
enum class Texts { Tagged, TaggedEnglishOnly, Delivered };

// Settings of a QZ6 job that passes the dialog's checks with an image from HandshakeImage().
inline constexpr const char* kHandshakeJob =
    "[PLC]\r\nPlcAddress=10000\r\nPlcSerial=3\r\nLowVerAddress=10\r\nHighVerAddress=11\r\n"
    "[FILE]\r\nFileStartAddress=0\r\nFileEndAddress=2FF\r\n";

// An image for kHandshakeJob: versions 1 to 5 at offsets 10 and 11.
inline Bytes HandshakeImage() {
    Bytes image = jobtest::Image(0x400);
    image[0x10] = 1;
    image[0x11] = 5;
    return image;
}

class AppFixture {
  public:
    explicit AppFixture(const std::string& settingsText = "", Texts texts = Texts::Tagged)
        : session(dir.path()), port(clock, nullptr) {
        if (texts == Texts::Delivered) {
            test::CopyLanguageFiles(dir.path());
        } else {
            test::WriteText(dir.path() / std::string(kEnglishLanguageFile),
                            jobtest::LanguageFileText("E-"));
            if (texts == Texts::Tagged)
                test::WriteText(dir.path() / std::string(kChineseLanguageFile),
                                jobtest::LanguageFileText("C-"));
        }
        if (!settingsText.empty()) test::WriteText(SettingsFile(), settingsText);
        window = std::make_unique<app::FrmMain>(session, port, clock, probe, dialogs);
    }

    std::filesystem::path SettingsFile() const {
        return dir.path() / std::string(kSettingsFileName);
    }
    std::optional<std::string> Stored(std::string_view section, std::string_view key) const {
        return keyfile::FindValue(jobtest::ReadText(SettingsFile()), section, key);
    }
    std::string File(const Bytes& bytes, const std::string& name = "image.sys") {
        const auto path = dir.path() / name;
        test::WriteBytes(path, bytes);
        return path.string();
    }

    QAction* Action(const char* name) const {
        auto* action = window->findChild<QAction*>(QString::fromLatin1(name));
        if (action == nullptr) qFatal("no action %s", name);
        return action;
    }
    template <class T>
    T* DialogChild(const char* name) const {
        if (window->comFrm() == nullptr) qFatal("the dialog does not exist yet");
        auto* child = window->comFrm()->findChild<T*>(QString::fromLatin1(name));
        if (child == nullptr) qFatal("no dialog control %s", name);
        return child;
    }

    // The file dialog returns `path` (nothing: the user cancels).
    void Open(std::optional<std::string> path) {
        dialogs.answers.push_back(std::move(path));
        Action("memFileOpen")->trigger();
    }
    void ShowDialog() { Action("memDownSet")->trigger(); }
    // Replaces a field's text the way a user does, key by key.
    void Type(const char* field, const QString& text) {
        auto* edit = DialogChild<QLineEdit>(field);
        edit->setFocus();
        edit->selectAll();
        QTest::keyClick(edit, Qt::Key_Delete);
        if (!text.isEmpty()) QTest::keyClicks(edit, text);
    }
    void PickSeries(int index) {
        auto* combo = DialogChild<QComboBox>("PlcSerialCombo");
        combo->setCurrentIndex(index);
        emit combo->activated(index);
    }
    void PickPort(int k) {
        DialogChild<QRadioButton>(("optCOM" + std::to_string(k)).c_str())->click();
    }
    void PressOk() { DialogChild<QPushButton>("Command2")->click(); }
    void PressCancel() { DialogChild<QPushButton>("Command1")->click(); }

    // Opens `image` with the settings of the fixture and confirms the dialog.
    void OpenAndConfirm(const Bytes& image) {
        Open(File(image));
        ShowDialog();
        PressOk();
    }

    // One 100 ms tick of every timer the run has started.
    void Tick() {
        clock.Advance(100);
        for (Timer t : {Timer::QZ124CommTime, Timer::QZ68CommTime}) {
            if (window->timer(t)->isActive()) window->TimerTick(t);
        }
    }
    bool RunToEnd(int maxTicks = 200000) {
        for (int i = 0; i < maxTicks && window->control().Running(); ++i) Tick();
        return !window->control().Running();
    }

    std::string LogText() const { return session.log.Text(); }

    test::TempDir dir;
    Session session;
    ManualClock clock;
    sim::InMemoryPort port;
    test::FakeProbe probe;
    FakeDialogs dialogs;
    std::unique_ptr<app::FrmMain> window;
};

}  // namespace qz::apptest
