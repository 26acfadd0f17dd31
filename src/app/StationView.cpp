/*
 * Shows a station of several programming positions as one maximized window: a grid of tiles under
 * a job line, with counters, notices and commands around it. The model's signals say what changed;
 * the window then reads the model again and rewrites its labels, keeping no copy of a tile's
 * state. Clicks and keys go the other way, from a tile's signal or a menu command through the
 * window's checks (stop question, job ready, unfinished runs) to one call on the model. Free
 * functions turn state into words without touching a widget. Fonts and line heights depend on the
 * tile's real size, so they are set after the layout has run.
 */
#include "StationView.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QDialog>
#include <QFileInfo>
#include <QFontInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <cmath>

#include "ComFrm.h"
#include "ElidedLabel.h"
#include "config/HexNumber.h"
#include "record/RunRecord.h"

namespace qz::app {

namespace {

// The core's texts are UTF-8 in std::string; fromStdString reads them as that.
QString Q(const std::string& text) {
    return QString::fromStdString(text);
}

// The colours of a verdict: green, red and amber that differ in brightness as well, so that they
// stay apart in grey (about 125, 60 and 190 of 255) and for the colour-blind; each with the text
// colour that reads best on it.
const QColor kPassedColour(0x3d, 0xaa, 0x4e);
// Dark enough that it takes white text; the other two verdict colours take black.
const QColor kFailedColour(0xa0, 0x10, 0x10);
// Also the warning colour of the notice, of a signature that is not trusted and of an identity
// supply that cannot serve a start.
const QColor kStoppedColour(0xff, 0xc1, 0x07);
const QColor kFocusColour(0x15, 0x65, 0xc0);

// How long the stop question waits for its second Esc or Enter.
constexpr int kStopQuestionMs = 6000;

// The share of a tile's height that each line takes.
constexpr double kVerdictShare = 0.26;
constexpr double kReasonShare = 0.12;
constexpr double kNameShare = 0.11;
// Used twice, for the device and the identity. All shares together are 0.26 + 0.12 + 0.11 + 2 ×
// 0.075 + 0.06 = 0.70; the rest is room for a font's line height, which exceeds its pixel size.
constexpr double kSmallShare = 0.075;
constexpr double kBarShare = 0.06;

// A code without a name gives "?", so the job line keeps its number of parts.
QString SeriesText(std::uint8_t code) {
    const std::string name = SeriesName(code);
    return name.empty() ? QStringLiteral("?") : Q(name);
}

}  // namespace

// Copies the texts by expanding the lists of fields, one assignment per entry, so a text added to
// a list needs no line here. Plain texts become QString for the labels; the reasons and the
// check's texts are taken over as they are, for ShortReason and CheckTexts.
StationTexts ReadStationTexts(const Language& l, std::vector<std::string>* missing) {
    const StationViewTexts texts = StationReadLanguageInitFile(l, missing);
    StationTexts t;
// The key matters for reading the language file; the copy needs the field name alone.
#define QZ_STATION_TEXT(field, key) t.field = Q(texts.field);
    QZ_STATION_TEXTS(QZ_STATION_TEXT)
#undef QZ_STATION_TEXT
#define QZ_STATION_REASON(field, key) t.Reasons.field = texts.Reasons.field;
    QZ_STATION_REASONS(QZ_STATION_REASON)
#undef QZ_STATION_REASON
    t.Check = texts.Check;
    return t;
}

namespace {

// The verdict of a connection check and what to do, in the tile's words.
std::pair<std::string, std::string> CheckTexts(const StationCheckTexts& t, DoctorCause cause) {
    // There is no default label, so a compiler can warn when a cause is added. NoAnswer leaves the
    // switch and shares the last return with any value outside the enumeration.
    switch (cause) {
        case DoctorCause::Answers:
            return {t.Answers, t.AnswersWhat};
        case DoctorCause::DeviceMissing:
            return {t.DeviceMissing, t.DeviceMissingWhat};
        case DoctorCause::NoPermission:
            return {t.NoPermission, t.NoPermissionWhat};
        case DoctorCause::DeviceBusy:
            return {t.DeviceBusy, t.DeviceBusyWhat};
        case DoctorCause::Echo:
            return {t.Echo, t.EchoWhat};
        case DoctorCause::Noise:
            return {t.Noise, t.NoiseWhat};
        case DoctorCause::WrongSeries:
            return {t.WrongSeries, t.WrongSeriesWhat};
        case DoctorCause::NoAnswer:
            break;
    }
    return {t.NoAnswer, t.NoAnswerWhat};
}

}  // namespace

// The large line of a tile. The verdict of a connection check goes before the state, so it stays
// for as long as the model keeps Check set.
QString TileStateText(const StationTexts& t, const TileView& tile) {
    if (tile.Check) return Q(CheckTexts(t.Check, *tile.Check).first);
    switch (tile.State) {
        case TileState::Idle:
            return t.Idle;
        case TileState::Waiting:
            return t.Waiting;
        case TileState::Connecting:
            return t.Connecting;
        case TileState::Erasing:
            return t.Erasing;
        case TileState::Programming:
        case TileState::Verifying:
            // The percent alone, as large as the verdicts; the phase is the line below.
            return QStringLiteral("%1 %").arg(tile.Percent);
        case TileState::Passed:
            return t.Passed;
        case TileState::Failed:
            return t.Failed;
        case TileState::Stopped:
            return t.Stopped;
        case TileState::WaitRemoval:
            // A device attached when start on connect was armed has no result of this station.
            if (!tile.Passed && !tile.Failed) return t.Remove;
            // One of the two flags is set here, since the line above has dealt with neither.
            return tile.Passed ? t.Passed : t.Failed;
    }
    return {};
}

// The smaller line under the verdict. Unfinished runs come first because Enter acts on them, then
// the advice of a connection check, and the state last.
QString TileReasonText(const StationTexts& t, const TileView& tile) {
    if (tile.Unfinished.size() == 1) {
        const InterruptedRun& run = tile.Unfinished.front();
        // Both values go in with one call, which fills the places in a single pass: a percent sign
        // in the first value cannot be taken for the place of the second.
        return t.UnfinishedWaits.arg(Q(HexBytes(run.Identity.data(), run.Identity.size())),
                                     Q(run.TimeUtc));
    }
    if (tile.Unfinished.size() > 1)
        return t.UnfinishedSeveral.arg(static_cast<qulonglong>(tile.Unfinished.size()));
    if (tile.Check) return Q(CheckTexts(t.Check, *tile.Check).second);
    const QString reason = Q(ShortReason(tile.Cause, t.Reasons));
    switch (tile.State) {
        case TileState::Waiting:
            // Both cases look alike in the large line; this tells whether to attach a device or to
            // see to the controller behind it.
            return tile.Knocking ? t.Knocking : t.NoDevice;
        case TileState::Programming:
            return t.Programming;
        case TileState::Verifying:
            return t.Verifying;
        case TileState::Failed:
        case TileState::Stopped:
            return reason;
        case TileState::WaitRemoval:
            // The verdict of a device attached before arming says it already.
            if (!tile.Passed && !tile.Failed) return {};
            // With an empty reason the request to remove the device stands alone; otherwise both
            // show, the reason first.
            return reason.isEmpty() ? t.Remove : reason + QStringLiteral(" · ") + t.Remove;
        // Idle, Connecting, Erasing and Passed: the large line says all there is to say.
        default:
            return {};
    }
}

// Whole seconds, cut and not rounded: 125999 ms gives "2:05". Minutes do not roll over into hours,
// so 3725000 ms gives "62:05", and a negative time gives "0:00".
QString ElapsedText(std::int64_t ms) {
    const std::int64_t seconds = std::max<std::int64_t>(0, ms) / 1000;
    return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

// One line to compare with the work order: release name and version if there is one, file, series,
// address range, link mode, verify and the start of the file's hash.
QString JobSummary(const Session& session, const StationTexts& t) {
    const Job& job = session.job;
    if (job.DownloadFileName.empty()) return t.NoJob;
    // Asked for at each call, from the file named in the job. A file that gives no hash leaves
    // this empty, which shows as "?" further down; otherwise the first 12 digits are enough to
    // compare by eye.
    const QString sha = Q(FileSha256(job.DownloadFileName).value_or("")).left(12);
    QString text;
    if (session.released)
        text = Q(session.released->Name) + QStringLiteral(" ") + Q(session.released->Version) +
               QStringLiteral(" · ");
    // Five strings in one call are filled in a single pass, so a file name with "%2" in it stays
    // as it is. Addresses are upper-case hexadecimal without prefix or padding: 4096 shows as
    // 1000.
    text += QStringLiteral("%1 · %2 · %3–%4 · %5")
                .arg(QFileInfo(Q(job.DownloadFileName)).fileName(), SeriesText(job.SeriesCode),
                     QString::number(job.FileStartAddress, 16).toUpper(),
                     QString::number(job.FileEndAddress, 16).toUpper(),
                     job.FastLink ? t.Fast : t.Classic);
    if (job.Verify) text += QStringLiteral(" · ") + t.Verify;
    text += QStringLiteral(" · SHA-256 ") + (sha.isEmpty() ? QStringLiteral("?") : sha);
    return text;
}

// Empty for a job that is not a released one, which hides the label in ShowJob. The trusted
// comment is added only when SignatureTrusted is set; for an untrusted key the key's id is all
// that shows.
QString SignatureText(const Session& session, const StationTexts& t) {
    if (!session.released) return {};
    const ReleasedJob& r = *session.released;
    if (r.SignerKeyId.empty()) return t.Unsigned;
    if (!r.SignatureTrusted) return t.UntrustedKey + Q(r.SignerKeyId);
    QString text = t.Signed + Q(r.SignerKeyId);
    if (!r.TrustedComment.empty()) text += QStringLiteral(" (") + Q(r.TrustedComment) + ')';
    return text;
}

// Why no run can start, from the session's status: first a usable file is needed, then its
// confirmation. The window asks for it when JobReady() is false.
QString MissingText(const Session& session, const StationTexts& t) {
    if (session.status.Accepted) return {};
    return session.status.FileUsable ? t.NeedConfirm : t.NeedFile;
}

// Builds the labels without any text: Show fills them, and ScaleTo sets their fonts and fixed
// heights once the tile has a size.
StationTile::StationTile(int position, QWidget* parent) : QFrame(parent), position_(position) {
    // The object name counts from 1 while the signals carry the position from 0, so position 0 is
    // StationTile1.
    setObjectName(QStringLiteral("StationTile%1").arg(position + 1));
    // Strong focus takes both Tab and a click, so a tile can be reached and started without a
    // mouse.
    setFocusPolicy(Qt::StrongFocus);
    setFrameShape(QFrame::Box);
    setLineWidth(3);
    // Without this the Window colour that ShowColours sets would not be painted.
    setAutoFillBackground(true);
    // Every tile of the window is as large as the grid gives it, whatever it shows.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    setMinimumSize(60, 40);
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(0);
    name_ = new QLabel(this);
    name_->setObjectName(QStringLiteral("TileName"));
    // A name from the settings file could look like markup; as plain text it shows as written.
    name_->setTextFormat(Qt::PlainText);
    time_ = new QLabel(this);
    time_->setObjectName(QStringLiteral("TileTime"));
    device_ = new ElidedLabel(this);
    device_->setObjectName(QStringLiteral("TileDevice"));
    icon_ = new QLabel(this);
    icon_->setObjectName(QStringLiteral("TileIcon"));
    state_ = new ElidedLabel(this);
    state_->setObjectName(QStringLiteral("TileState"));
    reason_ = new ElidedLabel(this);
    reason_->setObjectName(QStringLiteral("TileReason"));
    bar_ = new QProgressBar(this);
    bar_->setObjectName(QStringLiteral("TileProgress"));
    bar_->setRange(0, 100);
    bar_->setTextVisible(false);
    bar_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    identity_ = new ElidedLabel(this);
    identity_->setObjectName(QStringLiteral("TileIdentity"));
    for (QLabel* label :
         {name_, time_, icon_, static_cast<QLabel*>(device_), static_cast<QLabel*>(state_),
          static_cast<QLabel*>(reason_), static_cast<QLabel*>(identity_)}) {
        label->setFocusPolicy(Qt::NoFocus);
        // Ignored across: a long text must not ask for more width than the tile has. Fixed in
        // height: ScaleTo gives each line the height of its font.
        label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    }
    // The tile carries the tooltip: the labels leave theirs to it.
    for (ElidedLabel* label : {device_, state_, reason_, identity_})
        label->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* top = new QHBoxLayout;
    top->addWidget(name_, 1);
    top->addWidget(time_);
    auto* verdict = new QHBoxLayout;
    verdict->setSpacing(4);
    verdict->addWidget(icon_);
    verdict->addWidget(state_, 1);
    // After the loop, which has made the icon's width ignored too. Beside a stretched state line
    // an ignored width could shrink to nothing, so the icon keeps the width ScaleTo fixes.
    icon_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    layout->addLayout(top);
    layout->addWidget(device_);
    // This stretch and the one below the reason hold the verdict in the middle, with name and
    // device at the top, bar and identity at the bottom.
    layout->addStretch(1);
    layout->addLayout(verdict);
    layout->addWidget(reason_);
    layout->addStretch(1);
    layout->addWidget(bar_);
    layout->addWidget(identity_);
    ShowColours();
}

QString StationTile::StateText() const {
    return state_->FullText();
}

QString StationTile::ReasonText() const {
    return reason_->FullText();
}

// Meaningful once ScaleTo has run, which sets the font in pixels; Qt answers -1 for a font given
// in points.
int StationTile::VerdictPixelSize() const {
    return state_->font().pixelSize();
}

// Rewrites the whole tile from one view, so it can be called at any time and in any order of
// changes. `blocked` says why no run can start and is empty when one can. Fonts stay as ScaleTo
// left them.
void StationTile::Show(const TileView& tile, const StationTexts& texts, const QString& blocked) {
    name_->setText(Q(tile.Name));
    QString device = Q(tile.Device);
    if (!tile.Adapter.empty()) device += QStringLiteral(" — ") + Q(tile.Adapter);
    device_->SetFullText(device);
    state_->SetFullText(TileStateText(texts, tile));
    // The states in which the operator may want to start something. Only there does a missing job
    // replace the reason; a running, passed, failed or stopped tile keeps its own line.
    const bool waiting = tile.State == TileState::Idle || tile.State == TileState::Waiting ||
                         tile.State == TileState::WaitRemoval;
    reason_->SetFullText(waiting && !blocked.isEmpty() ? blocked : TileReasonText(texts, tile));
    bar_->setValue(tile.Percent);
    // Blank only on an idle tile without a time; a tile in any other state starts at "0:00".
    time_->setText(tile.ElapsedMs > 0 || tile.State != TileState::Idle ? ElapsedText(tile.ElapsedMs)
                                                                       : QString());
    identity_->SetFullText(TileIdentityText(texts, tile));
    // A tile that waits for removal keeps the look of its last run. With neither flag set, as for
    // a device attached before arming, it stays neutral.
    const bool passed =
        tile.State == TileState::Passed || (tile.State == TileState::WaitRemoval && tile.Passed);
    const bool failed =
        tile.State == TileState::Failed || (tile.State == TileState::WaitRemoval && tile.Failed);
    const bool stopped = tile.State == TileState::Stopped;
    look_ = passed    ? QStringLiteral("passed")
            : failed  ? QStringLiteral("failed")
            : stopped ? QStringLiteral("stopped")
                      : QString();
    // A sign beside the colour: the verdict reads without it.
    icon_->setText(passed    ? QStringLiteral("\u2714")
                   : failed  ? QStringLiteral("\u2718")
                   : stopped ? QStringLiteral("\u26a0")
                             : QString());
    // A hidden icon takes no room in the row, so the state text starts at the tile's edge.
    icon_->setVisible(!icon_->text().isEmpty());
    details_ = device;
    if (!tile.Message.empty()) details_ += QStringLiteral("\n") + Q(tile.Message);
    // The tooltip has to be set at this point: it gets the device and the message, while the
    // details for the dialog go on to take the name in front and the run's messages behind.
    setToolTip(details_);
    details_ = Q(tile.Name) + QStringLiteral("\n") + details_;
    if (!tile.Details.empty()) details_ += QStringLiteral("\n\n") + Q(tile.Details);
    setProperty("result", look_);
    // Must follow the assignment of look_, from which the colours are chosen.
    ShowColours();
}

// Depends on look_, the focus and the tile's height, so it runs again after Show, after ScaleTo
// and at each change of focus.
void StationTile::ShowColours() {
    // Green, red and amber for the verdicts; every other state in the desktop's own colours. A
    // focused tile shows a thick blue frame, so the keyboard's place is seen from afar.
    QPalette p = palette();
    // The application's palette, not the tile's own: the tile's still holds the colours set here
    // last time, and a neutral tile taken from it would stay green or red.
    const QPalette base = QPalette();
    if (look_ == QLatin1String("passed")) {
        p.setColor(QPalette::Window, kPassedColour);
        p.setColor(QPalette::WindowText, Qt::black);
    } else if (look_ == QLatin1String("failed")) {
        p.setColor(QPalette::Window, kFailedColour);
        p.setColor(QPalette::WindowText, Qt::white);
    } else if (look_ == QLatin1String("stopped")) {
        p.setColor(QPalette::Window, kStoppedColour);
        p.setColor(QPalette::WindowText, Qt::black);
    } else {
        p.setColor(QPalette::Window, base.color(QPalette::Base));
        p.setColor(QPalette::WindowText, base.color(QPalette::WindowText));
    }
    p.setColor(QPalette::Light, hasFocus() ? kFocusColour : base.color(QPalette::Mid));
    p.setColor(QPalette::Dark, hasFocus() ? kFocusColour : base.color(QPalette::Mid));
    setPalette(p);
    // With the focus the frame grows with the tile, from 4 pixels up: a height of 240 gives 8.
    // Without it the frame is 2 pixels wide.
    setLineWidth(hasFocus() ? std::max(4, height() / 30) : 2);
}

// Sets fonts and line heights for the given outer size. The texts are needed because the widest
// word, and with it the size of the verdict, changes with the language.
void StationTile::ScaleTo(int width, int height, const StationTexts& texts) {
    // The height less the frame on both sides, the margins of 2 + 2 set below and 2 to spare. The
    // floor of 10 keeps the sizes positive for a tile that has not been laid out yet.
    const int inner = std::max(10, height - 2 * lineWidth() - 6);
    const int innerWidth = std::max(10, width - 2 * lineWidth() - 8);
    layout()->setContentsMargins(4, 2, 4, 2);
    // The verdict as large as the tile's height allows, then down until the widest of them, with
    // its sign, fits the width: every tile of the window shows it at one size.
    QFont verdictFont = font();
    verdictFont.setBold(true);
    // The starting size, from the height alone: a tile 206 high with a 2-pixel frame has an inner
    // height of 196, so this gives 50.
    int verdict = std::max(9, static_cast<int>(inner * kVerdictShare));
    // "100 %" stands for every percentage, being the widest. The verdicts of a connection check
    // and the request to remove the device are not measured and do not shrink the others.
    const QStringList words = {
        texts.Idle,   texts.Waiting, texts.Connecting, texts.Erasing, QStringLiteral("100 %"),
        texts.Passed, texts.Failed,  texts.Stopped};
    // Goes down a pixel at a time until the words fit. It ends at 9 without measuring, so 9 is the
    // size even where the width is too small for it.
    for (; verdict > 9; --verdict) {
        verdictFont.setPixelSize(verdict);
        const QFontMetrics metrics(verdictFont);
        int widest = 0;
        for (const QString& word : words)
            widest = std::max(widest, metrics.horizontalAdvance(word));
        // The cross and a blank are added to the width, as the sign stands in the same row before
        // the word.
        if (widest + metrics.horizontalAdvance(QStringLiteral("\u2718 ")) <= innerWidth) break;
    }
    // Needed after the loop as well: when it runs down to 9, or never starts, the font still has
    // another size.
    verdictFont.setPixelSize(verdict);
    state_->setFont(verdictFont);
    icon_->setFont(verdictFont);
    const auto pixels = [inner](double share, int least) {
        return std::max(least, static_cast<int>(inner * share));
    };
    QFont nameFont = font();
    nameFont.setBold(true);
    // No line is larger than the verdict: in a narrow, high tile the width has shrunk the verdict,
    // and the shares of the height alone would let the name outgrow it.
    nameFont.setPixelSize(std::min(pixels(kNameShare, 9), verdict));
    name_->setFont(nameFont);
    time_->setFont(nameFont);
    QFont reasonFont = font();
    reasonFont.setBold(true);
    reasonFont.setPixelSize(std::min(pixels(kReasonShare, 9), verdict));
    reason_->setFont(reasonFont);
    QFont smallFont = font();
    smallFont.setPixelSize(std::min(pixels(kSmallShare, 8), verdict));
    device_->setFont(smallFont);
    identity_->setFont(smallFont);
    bar_->setFixedHeight(pixels(kBarShare, 4));
    // The lines must fit the height as the fonts draw them (CJK lines are taller): the device
    // line gives way first, then the identity, then every text shrinks alike. Both stay in the
    // tooltip and the details.
    const auto lineHeight = [](const QLabel* label) {
        return QFontMetrics(label->font()).height();
    };
    // The height of the stacked rows with the current fonts. Time and icon are left out because
    // each shares its row, and its font, with a label that is counted.
    const auto needed = [&](bool device, bool identity) {
        return lineHeight(name_) + (device ? lineHeight(device_) : 0) + lineHeight(state_) +
               lineHeight(reason_) + bar_->height() + (identity ? lineHeight(identity_) : 0);
    };
    // The device line shows only when everything fits, the identity when all but the device does,
    // so the device never shows without the identity. With an inner height of 100, a full stack of
    // 110 and a device line of 12, the device goes and the identity stays at 98.
    const bool showDevice = needed(true, true) <= inner;
    const bool showIdentity = needed(false, true) <= inner;
    // Reached only with both lines hidden, since a shown identity means that the total fits.
    if (const int total = needed(showDevice, showIdentity); total > inner) {
        for (QLabel* label :
             {name_, time_, icon_, static_cast<QLabel*>(state_), static_cast<QLabel*>(reason_),
              static_cast<QLabel*>(identity_), static_cast<QLabel*>(device_)}) {
            QFont f = label->font();
            // Multiplied before it is divided, as integers: 20 pixels at an inner height of 60 and
            // a total of 75 become 20 * 60 / 75 = 16, where 60 / 75 first would give 0. The floor
            // of 6 goes before the fit.
            f.setPixelSize(std::max(6, f.pixelSize() * inner / total));
            label->setFont(f);
        }
    }
    device_->setVisible(showDevice);
    identity_->setVisible(showIdentity);
    // Comes after the shrinking so that the heights match the final fonts. The hidden labels are
    // included, ready for when they show again.
    for (QLabel* label :
         {name_, time_, icon_, static_cast<QLabel*>(device_), static_cast<QLabel*>(state_),
          static_cast<QLabel*>(reason_), static_cast<QLabel*>(identity_)})
        label->setFixedHeight(lineHeight(label));
    // Read back from the label, because the shrinking above may have changed it since verdictFont
    // was set.
    verdictFont = state_->font();
    // The width of the cross whichever sign shows, so the word beside it does not shift between a
    // pass and a failure.
    icon_->setFixedWidth(QFontMetrics(verdictFont).horizontalAdvance(QStringLiteral("\u2718")));
    ShowColours();
}

void StationTile::mouseReleaseEvent(QMouseEvent* event) {
    QFrame::mouseReleaseEvent(event);
    // Before the signal, so that a tile gaining the focus here has reported it, and the window's
    // focus line is its own, by the time the activation is handled.
    setFocus();
    emit activated(position_);
}

void StationTile::mouseDoubleClickEvent(QMouseEvent* event) {
    QFrame::mouseDoubleClickEvent(event);
    emit detailsAsked(position_);
}

void StationTile::contextMenuEvent(QContextMenuEvent* event) {
    // The menu's command acts on this tile, so the keyboard's place moves there too.
    setFocus();
    emit menuAsked(position_, event->globalPos());
}

// Return, Enter and Space act like a click; other keys go on to the base class. While the stop
// question is open the window's confirm shortcut takes Return and Enter first, and Space alone
// arrives here.
void StationTile::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter ||
        event->key() == Qt::Key_Space) {
        emit activated(position_);
        return;
    }
    QFrame::keyPressEvent(event);
}

void StationTile::focusInEvent(QFocusEvent* event) {
    QFrame::focusInEvent(event);
    ShowColours();
    // Makes the window show this tile's last message in its focus line.
    emit focused(position_);
}

void StationTile::focusOutEvent(QFocusEvent* event) {
    QFrame::focusOutEvent(event);
    ShowColours();
}

// Builds commands first, then widgets, and connects the model's signals only after that, because
// their slots write to those widgets. The Show calls at the end fill in the first state, as the
// signals report nothing but changes.
StationWindow::StationWindow(Session& session, StationModel& model, QWidget* parent)
    : QMainWindow(parent),
      session_(session),
      model_(model),
      texts_(ReadStationTexts(session.language)) {
    setObjectName(QStringLiteral("StationWindow"));
    setWindowTitle(texts_.Title);
    QMenuBar* bar = menuBar();
    // Keeps the bar inside the window on desktops that would move it to a menu of their own.
    bar->setNativeMenuBar(false);
    QAction* startAll = AddCommand("stationStartAll", texts_.StartAll, QKeySequence(Qt::Key_F5));
    QAction* stopAll = AddCommand("stationStopAll", texts_.StopAll, QKeySequence(Qt::Key_Escape));
    QAction* retry =
        AddCommand("stationRetryFailed", texts_.RetryFailed, QKeySequence(Qt::CTRL | Qt::Key_R));
    openFile_ = AddCommand("stationOpenFile", texts_.OpenFile, QKeySequence(Qt::CTRL | Qt::Key_O));
    settings_ = AddCommand("stationSettings", texts_.Settings, QKeySequence(Qt::CTRL | Qt::Key_E));
    QAction* details =
        AddCommand("stationDetails", texts_.DetailsCommand, QKeySequence(Qt::CTRL | Qt::Key_D));
    windowCommand_ =
        AddCommand("stationWindow", texts_.WindowCommand, QKeySequence(Qt::CTRL | Qt::Key_W));
    checkConnection_ = AddCommand("stationCheckConnection", Q(texts_.Check.Command),
                                  QKeySequence(Qt::CTRL | Qt::Key_K));
    connect(checkConnection_, &QAction::triggered, this, &StationWindow::CheckFocusedConnection);
    // Enter confirms the stop question; it takes no key from the tiles otherwise.
    auto* confirm = new QAction(this);
    confirm->setObjectName(QStringLiteral("stationConfirmStop"));
    confirm->setShortcuts({QKeySequence(Qt::Key_Return), QKeySequence(Qt::Key_Enter)});
    confirm->setShortcutContext(Qt::WindowShortcut);
    // Enabled only while the question is open; an enabled window shortcut would take Enter away
    // from the tiles.
    confirm->setEnabled(false);
    addAction(confirm);
    stopQuestion_ = new QTimer(this);
    stopQuestion_->setSingleShot(true);
    stopQuestion_->setInterval(kStopQuestionMs);
    connect(stopQuestion_, &QTimer::timeout, this, &StationWindow::WithdrawStopQuestion);
    // The same handler as Esc: with the question open, either key is the second call to Escape,
    // the one that stops the runs.
    connect(confirm, &QAction::triggered, this, &StationWindow::Escape);
    connect(openFile_, &QAction::triggered, this, [this] {
        WithdrawStopQuestion();
        // An unset callback is passed over, as calling an empty std::function throws.
        if (!model_.Running() && onOpenFile_) onOpenFile_();
        Refresh();
    });
    connect(settings_, &QAction::triggered, this, &StationWindow::OpenSettings);
    connect(startAll, &QAction::triggered, this, &StationWindow::StartAll);
    connect(stopAll, &QAction::triggered, this, &StationWindow::Escape);
    connect(retry, &QAction::triggered, this, [this] {
        WithdrawStopQuestion();
        model_.RetryFailed();
    });
    connect(details, &QAction::triggered, this, [this] {
        // Shows the details of the tile with the focus; with the focus elsewhere nothing happens.
        for (StationTile* tile : tiles_) {
            if (tile->hasFocus()) ShowDetails(tile->position());
        }
    });
    connect(windowCommand_, &QAction::triggered, this, [this] {
        if (!model_.Running() && onWindow_) onWindow_();
    });

    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    layout->setContentsMargins(6, 4, 6, 4);
    layout->setSpacing(4);
    auto* jobRow = new QHBoxLayout;
    job_ = new ElidedLabel(central);
    job_->setObjectName(QStringLiteral("StationJob"));
    QFont jobFont = job_->font();
    jobFont.setBold(true);
    jobFont.setPointSizeF(jobFont.pointSizeF() * 1.3);
    job_->setFont(jobFont);
    // A long trusted comment gives way as the job line does: neither widens the window.
    signature_ = new ElidedLabel(central);
    signature_->setObjectName(QStringLiteral("StationSignature"));
    signature_->setFont(jobFont);
    jobRow->addWidget(job_, 3);
    jobRow->addWidget(signature_, 1);
    // The job's identity source: its next value and how many are left.
    identitySupply_ = new ElidedLabel(central);
    identitySupply_->setObjectName(QStringLiteral("StationIdentitySupply"));
    identitySupply_->setFont(jobFont);
    // Hidden until ShowSupply finds that the job has an identity source.
    identitySupply_->setVisible(false);
    jobRow->addWidget(identitySupply_, 1);
    layout->addLayout(jobRow);
    startOnConnect_ = new QCheckBox(texts_.StartOnConnect, central);
    startOnConnect_->setObjectName(QStringLiteral("StationStartOnConnect"));
    // Set before toggled is connected, so that reading the stored switch does not write it back.
    startOnConnect_->setChecked(ReadSwitch(session_.settings, "Station", "StartOnConnect"));
    // The model's signals are not connected yet, so tiles changed by this call are picked up by
    // ShowAllTiles at the end.
    model_.SetStartOnConnect(startOnConnect_->isChecked());
    connect(startOnConnect_, &QCheckBox::toggled, this, [this](bool on) {
        model_.SetStartOnConnect(on);
        StoreSwitch(session_.settings, "Station", "StartOnConnect", on);
        ShowAllTiles();
    });
    notice_ = new QLabel(central);
    notice_->setObjectName(QStringLiteral("StationNotice"));
    notice_->setTextFormat(Qt::PlainText);
    notice_->setWordWrap(true);
    // The width is the window's, so a long notice wraps to more lines and does not widen the
    // window.
    notice_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    notice_->setAutoFillBackground(true);
    QFont noticeFont = notice_->font();
    noticeFont.setBold(true);
    noticeFont.setPointSizeF(noticeFont.pointSizeF() * 1.4);
    notice_->setFont(noticeFont);
    QPalette noticePalette = notice_->palette();
    noticePalette.setColor(QPalette::Window, kStoppedColour);
    noticePalette.setColor(QPalette::WindowText, Qt::black);
    notice_->setPalette(noticePalette);
    notice_->setMargin(4);
    notice_->hide();
    layout->addWidget(notice_);
    grid_ = new QGridLayout;
    grid_->setSpacing(6);
    const int count = static_cast<int>(model_.Size());
    // As near to a square as the count allows: 5 positions give 3 columns, 7 give 3, 1 gives 1. At
    // least one column, because the row and column of a tile are found by dividing by it.
    const int columns = std::max(1, static_cast<int>(std::ceil(std::sqrt(count))));
    for (int i = 0; i < count; ++i) {
        auto* tile = new StationTile(i, central);
        connect(tile, &StationTile::activated, this, &StationWindow::TileActivated);
        connect(tile, &StationTile::detailsAsked, this, &StationWindow::ShowDetails);
        connect(tile, &StationTile::menuAsked, this, &StationWindow::ShowTileMenu);
        connect(tile, &StationTile::focused, this, &StationWindow::ShowFocused);
        grid_->addWidget(tile, i / columns, i % columns);
        // The index in tiles_ is the position itself; ShowTile and ShowDetails rely on it. The
        // widgets belong to `central`, the vector only points to them.
        tiles_.push_back(tile);
    }
    for (int c = 0; c < columns; ++c) grid_->setColumnStretch(c, 1);
    // The number of rows rounded up: 7 tiles in 3 columns give (7 + 3 - 1) / 3 = 3. Equal
    // stretches make all cells the same size, empty ones in the last row included.
    for (int r = 0; r < (count + columns - 1) / columns; ++r) grid_->setRowStretch(r, 1);
    layout->addLayout(grid_, 1);
    counts_ = new QLabel(central);
    counts_->setObjectName(QStringLiteral("StationCounts"));
    counts_->setTextFormat(Qt::PlainText);
    counts_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    QFont countsFont = counts_->font();
    countsFont.setBold(true);
    countsFont.setPointSizeF(countsFont.pointSizeF() * 1.6);
    counts_->setFont(countsFont);
    layout->addWidget(counts_);
    focusLine_ = new ElidedLabel(central);
    focusLine_->setObjectName(QStringLiteral("StationFocusLine"));
    focusLine_->hide();
    layout->addWidget(focusLine_);
    auto* bottom = new QHBoxLayout;
    bottom->addWidget(startOnConnect_);
    sinceStart_ = new ElidedLabel(central);
    sinceStart_->setObjectName(QStringLiteral("StationSinceStart"));
    bottom->addWidget(sinceStart_, 1);
    record_ = new ElidedLabel(central);
    record_->setObjectName(QStringLiteral("StationRecord"));
    bottom->addWidget(record_, 1);
    BuildFleetLine(central);
    bottom->addWidget(fleet_, 1);
    layout->addLayout(bottom);
    setCentralWidget(central);
    // The window takes the size the screen gives it; nothing inside may widen it.
    central->setMinimumSize(0, 0);

    connect(&model_, &StationModel::tileChanged, this, &StationWindow::ShowTile);
    connect(&model_, &StationModel::countsChanged, this, &StationWindow::ShowCounts);
    connect(&model_, &StationModel::supplyChanged, this, &StationWindow::ShowSupply);
    connect(&model_, &StationModel::runningChanged, this, &StationWindow::ShowRunning);
    connect(&model_, &StationModel::runningChanged, confirm, [this, confirm] {
        // The last run may end while the question waits; there is nothing left to stop then, and
        // Enter goes back to the tiles.
        if (!model_.Running()) WithdrawStopQuestion();
        confirm->setEnabled(stopAsked_);
    });
    connect(stopQuestion_, &QTimer::timeout, confirm, [confirm] { confirm->setEnabled(false); });
    confirmStop_ = confirm;
    ShowAllTiles();
    ShowJob();
    ShowCounts();
    ShowRunning(model_.Running());
    // Gives the keyboard a place from the start; without a focused tile Enter and Space would
    // reach none.
    if (!tiles_.empty()) tiles_.front()->setFocus();
    FitScreen();
}

void StationWindow::FitScreen() {
    // The station opens on the whole of its screen, whatever the number of positions and the
    // scale: the tiles share what the screen gives, the counters keep their row.
    if (const QScreen* s = screen()) {
        const QRect available = s->availableGeometry();
        // The available geometry leaves out taskbars and docks. Setting it as the normal size too
        // makes the window fill the screen even where the desktop does not honour the maximized
        // state below.
        resize(available.size());
        move(available.topLeft());
    }
    setWindowState(windowState() | Qt::WindowMaximized);
}

namespace {

// A command's caption as it stands (no mnemonic), with its key in the tooltip.
void ShowCommandCaption(QAction* action, const QString& caption) {
    // Qt reads a single ampersand in a caption as the mark of a mnemonic and does not show it;
    // doubled, "R&D" shows as "R&D". The replacement works on a copy, so the tooltip below gets
    // the plain caption.
    action->setText(QString(caption).replace(QLatin1Char('&'), QStringLiteral("&&")));
    action->setToolTip(caption + QStringLiteral(" (") +
                       action->shortcut().toString(QKeySequence::NativeText) + QStringLiteral(")"));
}

}  // namespace

// Adds a command to the menu bar and to the window. `name` becomes the object name by which
// ShowTexts finds the command again when the language changes.
QAction* StationWindow::AddCommand(const char* name, const QString& caption,
                                   const QKeySequence& key) {
    QAction* action = menuBar()->addAction(QString());
    action->setObjectName(QString::fromLatin1(name));
    // Has to be set before ShowCommandCaption, which writes the key into the tooltip.
    action->setShortcut(key);
    action->setShortcutContext(Qt::WindowShortcut);
    ShowCommandCaption(action, caption);
    // The bar hides with the window's menu; the keys stay the window's.
    addAction(action);
    return action;
}

// Puts the session's current language on the window that is already open; the state and the
// counters are the same, only read out again.
void StationWindow::ShowTexts() {
    texts_ = ReadStationTexts(session_.language);
    setWindowTitle(texts_.Title);
    const std::pair<const char*, const QString*> captions[] = {
        {"stationStartAll", &texts_.StartAll},       {"stationStopAll", &texts_.StopAll},
        {"stationRetryFailed", &texts_.RetryFailed}, {"stationOpenFile", &texts_.OpenFile},
        {"stationSettings", &texts_.Settings},       {"stationWindow", &texts_.WindowCommand},
        {"stationOperator", &texts_.OperatorCommand}};
    for (const auto& [name, caption] : captions) {
        // Found by object name; a command that does not exist is passed over.
        if (auto* action = findChild<QAction*>(QString::fromLatin1(name)))
            ShowCommandCaption(action, *caption);
    }
    ShowCommandCaption(checkConnection_, Q(texts_.Check.Command));
    startOnConnect_->setText(texts_.StartOnConnect);
    for (int i = 0; i < static_cast<int>(tiles_.size()); ++i) ShowTile(i);
    job_->setText(JobSummary(session_, texts_));
    ShowSupply();
    ShowCounts();
    ShowFleet();
}

// Takes over the job as the session has it now. While a position runs it does nothing, so tiles
// and job line keep to the job the runs were started with.
void StationWindow::Refresh() {
    if (model_.Running()) return;
    model_.Rebuild();
    // Before ShowJob, which leads to ShowNotice: the underline from an earlier refused start goes
    // as soon as the job is ready.
    if (model_.JobReady()) missingAsked_ = false;
    ShowJob();
    ShowAllTiles();
    ShowCounts();
}

void StationWindow::ShowJob() {
    job_->SetFullText(JobSummary(session_, texts_));
    const QString signature = SignatureText(session_, texts_);
    signature_->SetFullText(signature);
    signature_->setVisible(!signature.isEmpty());
    // Anything but a trusted signature in the warning colour.
    const bool trusted = session_.released && session_.released->SignatureTrusted;
    // The empty sheet is needed as well: it takes the warning colour away when a trusted job
    // follows another.
    signature_->setStyleSheet(
        trusted ? QString()
                : QStringLiteral("QLabel { background: %1; color: black; padding: 0 6px; }")
                      .arg(kStoppedColour.name()));
    ShowSupply();
    ShowNotice();
}

// Shows what the model knows since its last look; the store itself is not read here.
void StationWindow::ShowSupply() {
    const std::optional<IdentitySupply>& supply = model_.Supply();
    identitySupply_->SetFullText(supply ? IdentitySupplyText(texts_, *supply) : QString());
    identitySupply_->setVisible(supply.has_value());
    // A range used up or a store away refuses every start: in the warning colour.
    const bool warn = supply && (supply->Next.empty() || !supply->Problem.empty());
    identitySupply_->setStyleSheet(
        warn ? QStringLiteral("QLabel { background: %1; color: black; padding: 0 6px; }")
                   .arg(kStoppedColour.name())
             : QString());
}

QString StationWindow::SupplyText() const {
    // isHidden tells whether the label itself was hidden. isVisible would also be false while the
    // window is not on the screen, and the text would seem to be missing.
    return identitySupply_->isHidden() ? QString() : identitySupply_->FullText();
}

QString StationWindow::NoticeText() const {
    return notice_->isHidden() ? QString() : notice_->text();
}

// One line for two matters: the stop question goes before a missing job, since it waits only a few
// seconds for its answer. Once the question is withdrawn the other text comes back.
void StationWindow::ShowNotice() {
    QString text;
    if (stopAsked_) {
        text = texts_.AskStop;
    } else if (!model_.JobReady()) {
        text = MissingText(session_, texts_);
    }
    notice_->setText(text);
    notice_->setVisible(!text.isEmpty());
    // Asked for a start without a job, or asked to stop: the notice stands out the more.
    QFont font = notice_->font();
    font.setUnderline(missingAsked_ || stopAsked_);
    notice_->setFont(font);
}

void StationWindow::ShowTile(int position) {
    // Checked while still signed: converted first, -1 would become a huge index.
    if (position < 0 || position >= static_cast<int>(tiles_.size())) return;
    tiles_[static_cast<std::size_t>(position)]->Show(
        model_.Tile(static_cast<std::size_t>(position)), texts_,
        model_.JobReady() ? QString() : MissingText(session_, texts_));
    // The focus line repeats this tile's message, so it has to follow the change.
    if (tiles_[static_cast<std::size_t>(position)]->hasFocus()) ShowFocused(position);
}

void StationWindow::ShowAllTiles() {
    for (int i = 0; i < static_cast<int>(tiles_.size()); ++i) ShowTile(i);
}

// The last message of the focused tile, its lines joined into one: "a", new line, "b" reads "a ·
// b".
void StationWindow::ShowFocused(int position) {
    const TileView& tile = model_.Tile(static_cast<std::size_t>(position));
    QString text = Q(tile.Name);
    if (!tile.Message.empty())
        text += QStringLiteral(": ") +
                Q(tile.Message).replace(QLatin1Char('\n'), QStringLiteral(" · "));
    focusLine_->SetFullText(text);
    // Only while there is something to tell: the row is the tiles' otherwise.
    focusLine_->setVisible(!tile.Message.empty());
}

void StationWindow::ShowTileMenu(int position, const QPoint& globalPos) {
    QMenu menu(this);
    menu.setObjectName(QStringLiteral("stationTileMenu"));
    menu.addAction(checkConnection_);
    // One action serves the menu and the key. The position rides along as its data while exec()
    // blocks, and is cleared afterwards, so that the key goes back to meaning the focused tile.
    checkConnection_->setData(position);
    menu.exec(globalPos);
    checkConnection_->setData(QVariant());
}

void StationWindow::CheckFocusedConnection() {
    WithdrawStopQuestion();
    // From the tile's menu: its tile; from the key: the focused one.
    std::optional<int> position;
    // Validity is tested first because an empty value also converts to 0, which is a real
    // position.
    if (checkConnection_->data().isValid()) position = checkConnection_->data().toInt();
    for (StationTile* tile : tiles_) {
        if (!position && tile->hasFocus()) position = tile->position();
    }
    if (position) model_.CheckConnection(static_cast<std::size_t>(*position));
}

void StationWindow::ShowDetails(int position) {
    StationTile* tile = tiles_.at(static_cast<std::size_t>(position));
    auto* dialog = new QDialog(this);
    dialog->setObjectName(QStringLiteral("StationDetailsDialog"));
    // The dialog is opened without waiting and nobody keeps a pointer to it, so it deletes itself
    // when closed. Several can be open at a time while the station goes on.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(texts_.Details + QStringLiteral(" — ") +
                           Q(model_.Tile(static_cast<std::size_t>(position)).Name));
    // Takes the text as it is now; messages that come later do not reach an open dialog.
    auto* text = new QPlainTextEdit(tile->DetailsText(), dialog);
    text->setObjectName(QStringLiteral("StationDetails"));
    text->setReadOnly(true);
    text->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    auto* layout = new QVBoxLayout(dialog);
    layout->addWidget(text);
    dialog->resize(std::min(width(), 900), std::min(height(), 500));
    dialog->show();
    dialog->move(geometry().center() - dialog->rect().center());
}

// Both lines of counters in one text, the day's and the ones since the start, with four blanks
// between them. ShowCounts cuts it at those blanks.
QString StationWindow::CountsText() const {
    const auto percent = [](std::optional<int> value) {
        // A dash means that there is no unit to count from yet, which is not the same as 0 %.
        return value ? QStringLiteral("%1 %").arg(*value) : QStringLiteral("–");
    };
    const auto line = [&](const QString& label, const StationCounts& c) {
        // Each arg call fills the lowest place still open, so their order is bound to the numbers.
        // The last call fills %7 to %11 together, in one pass, which leaves the percent signs in
        // its values alone.
        return QStringLiteral("%1: \u2714 %2 %3 · \u2718 %4 %5 · %6 %7 · %8 %9 · %10 %11")
            .arg(label)
            .arg(c.Passed)
            .arg(texts_.PassedCount)
            .arg(c.Failed)
            .arg(texts_.FailedCount)
            .arg(c.NotStarted)
            .arg(texts_.NotStartedCount, texts_.FirstPassYield, percent(c.FirstPassYield()),
                 texts_.Yield, percent(c.Yield()));
    };
    return line(texts_.Today, model_.Today()) + QStringLiteral("    ") +
           line(texts_.SinceStart, model_.SinceStart());
}

void StationWindow::ShowCounts() {
    const QString text = CountsText();
    // The first run of four blanks is the separator, so no label of the day's line may contain
    // one.
    const qsizetype split = text.indexOf(QStringLiteral("    "));
    counts_->setText(text.left(split));
    counts_->setToolTip(text.left(split));
    // After the text is set, because the size is measured on it.
    FitCounts();
    sinceStart_->SetFullText(text.mid(split + 4));
    QString record = texts_.Record + QStringLiteral(" ") + model_.RecordPath();
    if (!model_.RecordError().empty()) record += QStringLiteral(" — ") + Q(model_.RecordError());
    record_->SetFullText(record);
}

// Called when the counters change and when the window's size does, as both decide which size fits.
void StationWindow::FitCounts() {
    // The day's counters in one line, as large as the window's width lets every one of them be.
    const int width = std::max(1, counts_->contentsRect().width());
    QFont font = counts_->font();
    // QFontInfo gives pixels even for a font set in points. A default font of 13 pixels gives 20
    // as the largest size.
    const int largest = static_cast<int>(QFontInfo(QApplication::font()).pixelSize() * 1.6);
    // Starts from the largest each time, so the line grows again when the window widens.
    int size = largest;
    for (; size > 8; --size) {
        font.setPixelSize(size);
        if (QFontMetrics(font).horizontalAdvance(counts_->text()) <= width) break;
    }
    // If the loop runs down to 8 it has not set that size itself; the line may then be cut, and
    // the tooltip has it whole.
    font.setPixelSize(size);
    counts_->setFont(font);
    counts_->setFixedHeight(QFontMetrics(font).height());
}

void StationWindow::ShowRunning(bool running) {
    // The job stays as it is while a position runs: the main window, where it changes, waits.
    windowCommand_->setEnabled(!running);
    openFile_->setEnabled(!running);
    settings_->setEnabled(!running);
}

void StationWindow::StartAll() {
    WithdrawStopQuestion();
    if (!model_.JobReady()) {
        // Underlines the notice that is already there; it stays so until Refresh finds the job
        // ready.
        missingAsked_ = true;
        ShowNotice();
        return;
    }
    model_.StartAll();
}

// The checks go in a fixed order: an open stop question takes the click, then the job must be
// ready, then unfinished runs are settled, and only then does the model start the position.
void StationWindow::TileActivated(int position) {
    // Enter answers the stop question through its own key; a click or Space withdraws it.
    if (stopAsked_) {
        WithdrawStopQuestion();
        return;
    }
    if (!model_.JobReady()) {
        missingAsked_ = true;
        ShowNotice();
        return;
    }
    if (!model_.Tile(static_cast<std::size_t>(position)).Unfinished.empty()) {
        ContinueUnfinished(position);
        return;
    }
    model_.Activate(static_cast<std::size_t>(position));
}

// Continues the only unfinished run without asking; with several the operator chooses one or
// discards some in a dialog.
void StationWindow::ContinueUnfinished(int position) {
    const auto i = static_cast<std::size_t>(position);
    // A copy, because discarding a run or any update of the tile while the dialog is open may
    // change the model's list.
    const std::vector<InterruptedRun> runs = model_.Tile(i).Unfinished;
    std::string chosen = runs.size() == 1 ? runs.front().RunId : std::string();
    if (runs.size() > 1) {
        // The dialogs are made at first need when none were set; ownDialogs_ holds them so that
        // dialogs_ stays valid for later calls.
        if (!dialogs_) {
            ownDialogs_ = std::make_unique<QtUserDialogs>();
            dialogs_ = ownDialogs_.get();
        }
        chosen = ChooseUnfinishedRun(
            *dialogs_, session_.frmMain, session_.comFrm, runs,
            [this, i](const std::string& runId) { return model_.DiscardRun(i, runId); });
    }
    // Empty means that nothing was chosen, and the tile stays as it is.
    if (!chosen.empty()) model_.ContinueRun(i, chosen);
}

// With nothing running it just clears an open question. Otherwise the first call asks and starts
// the timer, and a call within kStopQuestionMs stops all positions; after that time the question
// is withdrawn and the next call asks anew.
void StationWindow::Escape() {
    // Stopping leaves the controllers half written: the first Esc asks, a second one (or Enter)
    // within a few seconds stops every run.
    if (!model_.Running()) {
        WithdrawStopQuestion();
        return;
    }
    if (!stopAsked_) {
        stopAsked_ = true;
        confirmStop_->setEnabled(true);
        stopQuestion_->start();
        ShowNotice();
        return;
    }
    // Before the stop, so that the question is already closed when the model reports that its runs
    // have ended.
    WithdrawStopQuestion();
    model_.StopAll();
}

// Puts flag, timer, Enter shortcut and notice back together; they must change as one, or Enter
// would stay taken from the tiles. The other commands call it first, so it does nothing when no
// question is open.
void StationWindow::WithdrawStopQuestion() {
    if (!stopAsked_) return;
    stopAsked_ = false;
    stopQuestion_->stop();
    confirmStop_->setEnabled(false);
    ShowNotice();
}

// The heading, then a line per position with name and device, and the adapter where it is known.
QString StationWindow::PositionDevicesText() const {
    QString text = texts_.StationDevices;
    for (std::size_t i = 0; i < model_.Size(); ++i) {
        const TileView& tile = model_.Tile(i);
        text += QStringLiteral("\n") + Q(tile.Name) + QStringLiteral(": ") + Q(tile.Device);
        if (!tile.Adapter.empty()) text += QStringLiteral(" — ") + Q(tile.Adapter);
    }
    return text;
}

void StationWindow::OpenSettings() {
    WithdrawStopQuestion();
    if (model_.Running() || !onSettings_) return;
    // Has to return with the dialog still open: the loop below looks for it among the visible
    // windows.
    onSettings_();
    // The main window's dialog, shown over the station with the station's own devices.
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* dialog = qobject_cast<ComFrm*>(widget);
        if (dialog == nullptr || !dialog->isVisible()) continue;
        dialog->ShowStationDevices(PositionDevicesText());
        // After the device text, which changes the size, and before the move, which centres the
        // dialog by that size.
        dialog->adjustSize();
        dialog->move(frameGeometry().center() - dialog->rect().center());
    }
}

void StationWindow::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    // Back from the settings dialog: the job may have been confirmed or changed.
    if (event->type() == QEvent::ActivationChange && isActiveWindow()) Refresh();
}

void StationWindow::ScaleTiles() {
    FitCounts();
    // Uses the size each tile has at this moment, so it must run after the layout has given it
    // one.
    for (StationTile* tile : tiles_) tile->ScaleTo(tile->width(), tile->height(), texts_);
}

void StationWindow::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    // The tiles have their new size once the layout has run.
    QMetaObject::invokeMethod(
        this, [this] { ScaleTiles(); }, Qt::QueuedConnection);
}

void StationWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    // The job may have changed while the window was hidden. The texts come first, the sizes after
    // them, as the counters are fitted to their text.
    Refresh();
    ScaleTiles();
}

// Without a callback to ask, or with nothing running, the window closes at once. A refusal keeps
// it open and the runs going.
void StationWindow::closeEvent(QCloseEvent* event) {
    // Closing stops every run as Esc does, once the operator has said so.
    if (model_.Running() && askClose_ && !askClose_()) {
        event->ignore();
        return;
    }
    // Asked again, because the last run may have ended while the operator was answering.
    if (model_.Running()) model_.StopAll();
    event->accept();
}

}  // namespace qz::app
