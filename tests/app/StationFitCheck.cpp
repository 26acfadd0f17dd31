// The station view on the screen it is shown on, under a real X server: COUNT simulated QZ2 in
// the states a line shows (passed, failed, stopped half written, programming, idle), then
//   - the window lies within the screen's available area,
//   - the counters are inside the window and shown whole,
//   - every tile is the same size, lies inside the window, and shows its verdict and its reason
//     line at their full height,
// and the screen is saved to OUT.png. Exits 1 with the reason when one of them does not hold.
//   station_fit_check COUNT OUT.png [english|chinese]
// The scale is the environment's (QT_SCALE_FACTOR).
#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QPixmap>
#include <QScreen>
#include <QSignalBlocker>
#include <cstdio>

#include "AppFixture.h"
#include "FrmMain.h"
#include "Simulation.h"
#include "StationModel.h"
#include "StationView.h"
#include "support/DemoStation.h"

namespace {

using qz::demo::Settle;
using qz::demo::SilentDialogs;

int failures = 0;

void Check(bool holds, const QString& what) {
    if (holds) return;
    ++failures;
    std::fprintf(stderr, "station_fit_check: %s\n", qPrintable(what));
}

QString Rect(const QRect& r) {
    return QStringLiteral("%1x%2+%3+%4").arg(r.width()).arg(r.height()).arg(r.x()).arg(r.y());
}

// The widget's rectangle in the window's coordinates.
QRect InWindow(const QWidget& widget) {
    return QRect(widget.mapTo(widget.window(), QPoint(0, 0)), widget.size());
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: station_fit_check COUNT OUT.png [english|chinese]\n");
        return 2;
    }
    const int count = std::atoi(argv[1]);
    const QString out = QString::fromLocal8Bit(argv[2]);
    const std::string language = argc > 3 ? argv[3] : "english";

    qz::test::TempDir dir;
    std::string error;
    const auto simulation = qz::app::ParseStationSimulation(
        "QZ2:" + std::to_string(count) + (count >= 3 ? ":fail=3" : ""), error);
    if (!simulation) {
        std::fprintf(stderr, "station_fit_check: %s\n", error.c_str());
        return 2;
    }
    qz::demo::DemoStation rig(dir.path(), dir.path(), language, *simulation, "P");
    auto& model = *rig.model;
    auto& station = *rig.view;
    station.show();
    Settle(800);

    const QSignalBlocker hold(model.wakeTimer());
    const auto size = static_cast<std::size_t>(count);
    // Passed: the first, and every third from the fifth; failed: the third (its erase).
    for (std::size_t i = 0; i < size; ++i) {
        if (i != 0 && i != 2 && !(i >= 4 && i % 3 == 1)) continue;
        rig.RunToEnd(i);
    }
    // Stopped after its erase: the fourth.
    if (size >= 4) {
        model.Activate(3);
        for (int n = 0; n < 200000 && model.Tile(3).State != qz::app::TileState::Programming; ++n)
            rig.Step();
        model.station().Stop(3);
    }
    // Programming: the second and every third from the sixth; the others stay idle.
    for (std::size_t i = 1; i < size; ++i) {
        if (i == 1 || (i >= 5 && i % 3 == 2)) model.Activate(i);
    }
    for (int n = 0; n < 200000 && size > 1 && model.Tile(1).Percent < 40; ++n) rig.Step();
    Settle(800);

    const QRect screen = station.screen()->availableGeometry();
    const QRect frame = station.frameGeometry();
    Check(screen.contains(frame), QStringLiteral("the window %1 is not within the screen's %2")
                                      .arg(Rect(frame), Rect(screen)));
    const QRect inside = station.rect();
    const auto* counts = station.findChild<QLabel*>(QStringLiteral("StationCounts"));
    Check(counts != nullptr && counts->isVisible() && inside.contains(InWindow(*counts)) &&
              counts->height() >= counts->fontMetrics().height(),
          QStringLiteral("the counters are not shown whole"));
    const QSize tileSize = station.tile(0)->size();
    int verdict = 0;
    for (int i = 0; i < count; ++i) {
        qz::app::StationTile* tile = station.tile(i);
        Check(inside.contains(InWindow(*tile)), QStringLiteral("tile %1 %2 lies outside the window")
                                                    .arg(i + 1)
                                                    .arg(Rect(InWindow(*tile))));
        Check(std::abs(tile->width() - tileSize.width()) <= 1 &&
                  std::abs(tile->height() - tileSize.height()) <= 1,
              QStringLiteral("tile %1 is not the size of the first").arg(i + 1));
        std::vector<std::pair<QString, QRect>> lines;
        for (const char* name : {"TileName", "TileDevice", "TileState", "TileReason",
                                 "TileIdentity", "TileProgress"}) {
            const auto* line = tile->findChild<QWidget*>(QString::fromLatin1(name));
            if (line == nullptr || !line->isVisible()) continue;
            const QRect at(line->mapTo(tile, QPoint(0, 0)), line->size());
            const auto* label = qobject_cast<const QLabel*>(line);
            Check((label == nullptr || label->height() >= label->fontMetrics().height()) &&
                      tile->rect().contains(at),
                  QStringLiteral("tile %1: %2 is cut").arg(i + 1).arg(QString::fromLatin1(name)));
            for (const auto& [other, rect] : lines)
                Check(!rect.intersects(at), QStringLiteral("tile %1: %2 overlaps %3")
                                                .arg(i + 1)
                                                .arg(QString::fromLatin1(name), other));
            lines.emplace_back(QString::fromLatin1(name), at);
        }
        Check(tile->findChild<QWidget*>(QStringLiteral("TileState"))->isVisible() &&
                  tile->findChild<QWidget*>(QStringLiteral("TileReason"))->isVisible(),
              QStringLiteral("tile %1 shows no verdict or no reason line").arg(i + 1));
        verdict = tile->VerdictPixelSize();
    }
    const qreal scale = station.devicePixelRatioF();
    std::printf(
        "%d positions at scale %.0f: window %s, tiles %dx%d, verdict %d px (%d on the "
        "screen)\n",
        count, scale, qPrintable(Rect(frame)), tileSize.width(), tileSize.height(), verdict,
        static_cast<int>(verdict * scale));
    station.screen()->grabWindow(0).save(out);
    return failures == 0 ? 0 : 1;
}
