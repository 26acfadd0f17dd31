// What the programs that render the windows on a display share: dialogs that answer by
// themselves, a QZ2 job with its system file, and a station of simulated QZ2 beside the window
// that opened the job, served by a manual clock.
#pragma once

#include <QApplication>
#include <QElapsedTimer>
#include <QString>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ComFrm.h"
#include "FrmMain.h"
#include "Simulation.h"
#include "StationModel.h"
#include "StationView.h"
#include "UserDialogs.h"
#include "app/AppFixture.h"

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

// The window with the QZ2 job of WriteQZ2Job opened and its parameters accepted, and a station
// view of `simulation`'s controllers (not shown yet) on the devices
// /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K<n>-if00-port0, positions named
// `namePrefix`<n>. The settings go to `folder`, the system file and the station's record to
// `fileFolder`. Time moves only with Step().
class DemoStation {
  public:
    DemoStation(const std::filesystem::path& folder, const std::filesystem::path& fileFolder,
                const std::string& language, const app::StationSimulation& simulation,
                const std::string& namePrefix)
        : session_(Prepared(folder, fileFolder, language, dialogs_)),
          unused_(clock, nullptr),
          window_(session_, unused_, clock, probe_, dialogs_,
                  QString::fromStdString((folder / "state").string())) {
        window_.FileOpen();
        window_.DownSet();
        window_.comFrm()->PressOk();
        window_.comFrm()->hide();
        std::vector<app::StationEntry> entries;
        for (int i = 1; i <= simulation.Count; ++i) {
            const std::string device = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K" +
                                       std::to_string(i) + "-if00-port0";
            entries.push_back({namePrefix + std::to_string(i), device, 0});
            controllers_.push_back(app::MakeStationController(simulation, i, session_.settings));
        }
        model = std::make_unique<app::StationModel>(
            session_, clock, probe_, presence_, std::move(entries),
            [this](std::size_t i) {
                return std::make_unique<sim::InMemoryPort>(clock, controllers_.at(i).get());
            },
            QString::fromStdString((fileFolder / "station.jsonl").string()), QString());
        view = std::make_unique<app::StationWindow>(session_, *model);
    }
    ~DemoStation() {
        view.reset();
        model->StopAll();
        model.reset();
    }
    DemoStation(const DemoStation&) = delete;
    DemoStation& operator=(const DemoStation&) = delete;

    // Moves the clock to the station's next wake-up (the next tick when none is due) and serves.
    void Step() {
        const std::int64_t now = clock.NowMs();
        clock.Advance(
            std::max<std::int64_t>(1, model->station().NextWakeMs().value_or(now + 100) - now));
        model->Serve();
    }
    bool Runs(std::size_t position) const {
        return model->station().at(position).control().Running();
    }
    // Starts `position` and serves the station until its run ends.
    void RunToEnd(std::size_t position) {
        model->Activate(position);
        while (Runs(position)) Step();
    }

    ManualClock clock;
    std::unique_ptr<app::StationModel> model;
    std::unique_ptr<app::StationWindow> view;

  private:
    // The settings and the system file written, the dialogs told the file: the session to load.
    static const std::filesystem::path& Prepared(const std::filesystem::path& folder,
                                                 const std::filesystem::path& fileFolder,
                                                 const std::string& language,
                                                 SilentDialogs& dialogs) {
        test::CopyLanguageFiles(folder);
        dialogs.file = WriteQZ2Job(folder, fileFolder, language).string();
        return folder;
    }

    SilentDialogs dialogs_;
    Session session_;
    sim::InMemoryPort unused_;
    test::FakeProbe probe_;
    app::SetDevicePresence presence_;
    app::FrmMain window_;
    std::vector<std::unique_ptr<sim::SimController>> controllers_;
};

}  // namespace qz::demo
