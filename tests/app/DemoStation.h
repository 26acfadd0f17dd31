// What the programs that render the windows on a display share: dialogs that answer by
// themselves, and a QZ2 job with its system file for the station.
#pragma once

#include <QApplication>
#include <QElapsedTimer>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "AppFixture.h"
#include "UserDialogs.h"

namespace qz::demo {

// Says every box on standard error, answers every question "no" and the file dialog with `file`.
class SilentDialogs : public app::UserDialogs {
  public:
    void ShowMessage(const std::string& text) override {
        std::fprintf(stderr, "message box: %s\n", text.c_str());
    }
    bool Ask(const std::string& text, const std::string&, const std::string&) override {
        std::fprintf(stderr, "question: %s\n", text.c_str());
        return false;
    }
    std::optional<std::string> ChooseFile(QWidget*, const app::FileDialogRequest&) override {
        return file;
    }
    std::string file;
};

// Lets the window manager frame and place the windows, and the widgets paint.
inline void Settle(int ms = 600) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) QApplication::processEvents(QEventLoop::AllEvents, 20);
}

// The settings of a QZ2 job in `language` into `settingsFolder`, and its system file
// "QZ2_V3.sys" into `fileFolder`; the file's path.
inline std::filesystem::path WriteQZ2Job(const std::filesystem::path& settingsFolder,
                                         const std::filesystem::path& fileFolder,
                                         const std::string& language) {
    test::WriteText(
        settingsFolder / std::string(kSettingsFileName),
        "[Language]\r\nLanguage=" + language +
            "\r\n[COM]\r\nPort=1\r\n[ID]\r\nExpectedIdCode=" + apptest::kCodeText +
            "\r\n[PLC]\r\nPlcAddress=FE000\r\nPlcSerial=2\r\nLowVerAddress=FE010\r\n"
            "HighVerAddress=FE011\r\n[FILE]\r\nFileStartAddress=FE000\r\nFileEndAddress=FFFFF\r\n");
    const auto file = fileFolder / "QZ2_V3.sys";
    Bytes image = apptest::Image(0x100000);
    apptest::PutIdCode(image, 0xFFF00, apptest::kCode);
    image[0xFE010] = 1;
    image[0xFE011] = 3;
    test::WriteBytes(file, image);
    return file;
}

}  // namespace qz::demo
