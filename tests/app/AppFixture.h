// A program folder, a session and the main window on an in-memory port with a manual clock. The
// message boxes and the file dialog are answered by FakeDialogs, so no test waits on a window.
#pragma once

#include <QAction>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTimer>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "ComFrm.h"
#include "FrmMain.h"
#include "UserDialogs.h"
#include "config/KeyFile.h"
#include "config/LanguageKeys.h"
#include "job/IdCheck.h"
#include "support/Harness.h"

namespace qz::apptest {

// The ID code of the test installation, and its settings text.
inline constexpr IdCode kCode = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
inline constexpr const char* kCodeText = "11223344556677";

inline std::string ReadText(const std::filesystem::path& path) {
    const Bytes bytes = test::ReadBytes(path);
    return {bytes.begin(), bytes.end()};
}

// A language file in which every key's text is `tag` followed by its field name, so a test sees
// which key and which file a shown text came from.
inline std::string TaggedLanguageFile(const std::string& tag) {
    std::string text = "[FRMMAIN]\r\n";
#define QZ_TAGGED_LINE(field, key) text += std::string(key) + "=" + tag + #field + "\r\n";
    QZ_FRMMAIN_CAPTIONS(QZ_TAGGED_LINE)
    QZ_FRMMAIN_MESSAGES(QZ_TAGGED_LINE)
    QZ_COMFRM_MAIN_MESSAGES(QZ_TAGGED_LINE)
    text += "[COMFRM]\r\n";
    QZ_COMFRM_CAPTIONS(QZ_TAGGED_LINE)
    QZ_COMFRM_MESSAGES(QZ_TAGGED_LINE)
#undef QZ_TAGGED_LINE
    return text;
}

// `length` bytes of filler.
inline Bytes Image(std::size_t length) {
    Bytes image(length);
    for (std::size_t i = 0; i < length; ++i) image[i] = static_cast<std::uint8_t>(0xA0 + i % 7);
    return image;
}

// `code` in the ID page at file offset `pageOffset`, pair-swapped as the image holds flash words.
inline void PutIdCode(Bytes& image, std::size_t pageOffset, const IdCode& code) {
    for (std::size_t i = 0; i < code.size(); ++i)
        image.at(pageOffset + (kIdCodePositions[i] ^ 1u)) = code[i];
}

// The image followed by a parameter block: marker, 8-byte series text, five little-endian values.
struct Block {
    std::string Series = "     QZ1";
    std::int32_t PlcAddress = 0;
    std::int32_t LowVerAddress = 0;
    std::int32_t HighVerAddress = 0;
    std::int32_t FileStartAddress = 0;
    std::int32_t FileEndAddress = 0;
};
inline Bytes WithBlock(Bytes image, const Block& block) {
    const std::string head = "DownloadParameter" + block.Series;
    image.insert(image.end(), head.begin(), head.end());
    for (std::int32_t value : {block.PlcAddress, block.LowVerAddress, block.HighVerAddress,
                               block.FileStartAddress, block.FileEndAddress}) {
        for (int i = 0; i < 4; ++i)
            image.push_back(
                static_cast<std::uint8_t>(static_cast<std::uint32_t>(value) >> (8 * i)));
    }
    return image;
}

class FakeDialogs : public app::UserDialogs {
  public:
    void ShowMessage(const std::string& text) override { messages.push_back(text); }
    // Records the question; `onAsk` (when set) runs while it stands, then `answer` is given.
    bool Ask(const std::string& text, const std::string& yes, const std::string& no) override {
        questions.push_back(text + "|" + yes + "|" + no);
        if (onAsk) onAsk();
        return answer;
    }
    std::optional<std::string> ChooseFile(QWidget*,
                                          const app::FileDialogRequest& request) override {
        requests.push_back(request);
        if (answers.empty()) return std::nullopt;  // Cancel
        std::optional<std::string> answer = answers.front();
        answers.pop_front();
        return answer;
    }

    // Records the runs offered; `onChoose` (when set) answers, else none is chosen.
    std::string ChooseUnfinishedRun(const FrmMainTexts&, const ComFrmTexts&,
                                    const app::UnfinishedRunRequest& request) override {
        choices.push_back(request.Runs);
        return onChoose ? onChoose(request) : std::string();
    }

    std::deque<std::optional<std::string>> answers;
    std::vector<app::FileDialogRequest> requests;
    std::vector<std::vector<InterruptedRun>> choices;
    std::function<std::string(const app::UnfinishedRunRequest&)> onChoose;
    std::vector<std::string> messages;
    std::vector<std::string> questions;
    bool answer = false;
    std::function<void()> onAsk;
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
    Bytes image = Image(0x400);
    image[0x10] = 1;
    image[0x11] = 5;
    return image;
}

// Settings of a QZ1 job that passes the dialog's checks with an image from BootImage(): flash
// address C000, range C000 to 100FF, versions 1 to 3 at C010 and C011.
inline constexpr const char* kBootJob =
    "[PLC]\r\nPlcAddress=C000\r\nPlcSerial=1\r\nLowVerAddress=C010\r\nHighVerAddress=C011\r\n"
    "[FILE]\r\nFileStartAddress=C000\r\nFileEndAddress=100FF\r\n";

// An image for kBootJob carrying kCode in its ID page.
inline Bytes BootImage() {
    Bytes image = Image(0x10100);
    PutIdCode(image, 0xFF00, kCode);
    image[0xC010] = 1;
    image[0xC011] = 3;
    return image;
}

// A clock that moves only when told, until it is told to follow real time (a run served by the
// window's own event loop).
class TestClock : public Clock {
  public:
    std::int64_t NowMs() const override {
        return real_ ? now_ + static_cast<std::int64_t>(elapsed_.elapsed()) : now_;
    }
    void Advance(std::int64_t ms) { now_ += ms; }
    void FollowRealTime() {
        real_ = true;
        elapsed_.start();
    }

  private:
    std::int64_t now_ = 0;
    bool real_ = false;
    QElapsedTimer elapsed_;
};

class AppFixture {
  public:
    // `englishTag` stands before every text of the tagged English file.
    explicit AppFixture(const std::string& settingsText = "", Texts texts = Texts::Tagged,
                        const std::string& englishTag = "E-")
        : session(dir.path()), port(clock, nullptr) {
        if (texts == Texts::Delivered) {
            test::CopyLanguageFiles(dir.path());
        } else {
            test::WriteText(dir.path() / std::string(kEnglishLanguageFile),
                            TaggedLanguageFile(englishTag));
            if (texts == Texts::Tagged)
                test::WriteText(dir.path() / std::string(kChineseLanguageFile),
                                TaggedLanguageFile("C-"));
        }
        if (!settingsText.empty()) test::WriteText(SettingsFile(), settingsText);
        window = std::make_unique<app::FrmMain>(session, port, clock, probe, dialogs, LogFolder());
    }

    // The folder of the run's log file, inside the program folder.
    QString LogFolder() const { return QString::fromStdString((dir.path() / "state").string()); }

    std::filesystem::path SettingsFile() const {
        return dir.path() / std::string(kSettingsFileName);
    }
    std::optional<std::string> Stored(std::string_view section, std::string_view key) const {
        return keyfile::FindValue(ReadText(SettingsFile()), section, key);
    }
    // Every entry of the settings file as "Section/Key" and its value.
    using Entries = std::map<std::string, std::string>;
    Entries StoredEntries() const {
        Entries entries;
        std::istringstream in(ReadText(SettingsFile()));
        std::string line;
        std::string section;
        while (std::getline(in, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.empty() || line[0] == ';') continue;
            if (line[0] == '[') {
                section = line.substr(1, line.find(']') - 1);
            } else if (const auto eq = line.find('='); eq != std::string::npos) {
                entries[section + "/" + line.substr(0, eq)] = line.substr(eq + 1);
            }
        }
        return entries;
    }
    // The entries of `after` that are new or changed since `before`; none may have gone.
    static Entries Changed(const Entries& before, const Entries& after) {
        Entries changed;
        for (const auto& [key, value] : after) {
            const auto old = before.find(key);
            if (old == before.end() || old->second != value) changed[key] = value;
        }
        for (const auto& [key, value] : before) {
            if (after.count(key) == 0) changed[key] = "(removed)";
        }
        return changed;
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

    // The end of a pause of the run at its time, if one is going; then 100 ms later the run is
    // served again (a classic run's tick), as the window's wake-up timer does.
    void Tick() {
        if (const auto end = window->control().PauseEnd()) {
            if (*end > clock.NowMs()) clock.Advance(*end - clock.NowMs());
            window->ServeRun();
        }
        clock.Advance(100);
        window->ServeRun();
    }
    bool RunToEnd(int maxTicks = 200000) {
        for (int i = 0; i < maxTicks && window->control().Running(); ++i) Tick();
        return !window->control().Running();
    }

    std::string LogText() const { return session.log.Text(); }

    test::TempDir dir;
    Session session;
    TestClock clock;
    sim::InMemoryPort port;
    test::FakeProbe probe;
    FakeDialogs dialogs;
    std::unique_ptr<app::FrmMain> window;
};

}  // namespace qz::apptest
