#include "LogView.h"

#include <QApplication>
#include <QFontDatabase>
#include <QResizeEvent>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextLayout>
#include <cmath>

namespace qz::app {

QFont LogFont() {
    QFont font = QApplication::font();
    const QStringList installed = QFontDatabase::families();
    for (const QString& family :
         {QStringLiteral("Noto Sans CJK SC"), QStringLiteral("Source Han Sans SC"),
          QStringLiteral("WenQuanYi Micro Hei"), QStringLiteral("Droid Sans Fallback")}) {
        if (installed.contains(family)) {
            font.setFamilies({family});
            break;
        }
    }
    return font;
}

LogView::LogView(QWidget* parent) : QPlainTextEdit(parent) {
    setFont(LogFont());
    // The gap above the text is the view's own background, not the window's.
    setBackgroundRole(QPalette::Base);
    setAutoFillBackground(true);
}

qreal LogView::LineHeight() const {
    // Measured as the view lays out its lines: with their leading, in glyphs of both scripts.
    QTextLayout layout(QStringLiteral("Ag\u4E0B"), font());
    layout.beginLayout();
    QTextLine line = layout.createLine();
    line.setLeadingIncluded(true);
    layout.endLayout();
    return line.height();
}

int LogView::HeightForLines(int lines) const {
    // The document margin stands above the first line and below the last one, which the view
    // keeps one pixel clear of its edge.
    const qreal margin = document()->documentMargin();
    return static_cast<int>(std::ceil(lines * LineHeight() + 2 * margin)) + 1 + 2 * frameWidth();
}

void LogView::ShowText(const QString& text) {
    ClearBand();
    setPlainText(text);
    moveCursor(QTextCursor::End);
    FitLines();
    ScrollToEnd();
}

void LogView::SetBand(const QColor& colour) {
    QTextEdit::ExtraSelection band;
    band.format.setBackground(colour);
    // The band's colours stay readable whatever the desktop's palette.
    band.format.setForeground(QColor(Qt::black));
    band.format.setProperty(QTextFormat::FullWidthSelection, true);
    band.cursor = QTextCursor(document()->lastBlock());
    setExtraSelections({band});
}

void LogView::SetBand(const QColor& colour, const QString& line) {
    // The last block that holds `line`: a note logged behind it stays plain.
    QTextBlock block = document()->lastBlock();
    for (QTextBlock b = block; b.isValid() && !line.isEmpty(); b = b.previous()) {
        if (b.text() == line) {
            block = b;
            break;
        }
    }
    QTextEdit::ExtraSelection band;
    band.format.setBackground(colour);
    band.format.setForeground(QColor(Qt::black));
    band.format.setProperty(QTextFormat::FullWidthSelection, true);
    band.cursor = QTextCursor(block);
    setExtraSelections({band});
    // In sight, above the scroll bar, also when notes follow it.
    if (block != document()->lastBlock()) {
        setTextCursor(QTextCursor(block));
        ensureCursorVisible();
        horizontalScrollBar()->setValue(0);
    }
}

void LogView::ClearBand() {
    if (!extraSelections().isEmpty()) setExtraSelections({});
}

void LogView::ScrollToEnd() {
    horizontalScrollBar()->setValue(0);
    verticalScrollBar()->setValue(verticalScrollBar()->maximum());
}

void LogView::FitLines() {
    if (fitting_) return;
    fitting_ = true;
    // Scrolled to the end, the view shows whole lines from its top; what is left of the height
    // goes above the text, so that the last line stands at the bottom.
    const qreal usable = viewport()->height() + topGap_ - 2 * document()->documentMargin() - 1;
    const qreal line = LineHeight();
    int gap = 0;
    if (line > 0 && usable > line) {
        gap = static_cast<int>(usable - std::floor(usable / line) * line);
    }
    if (gap != topGap_) {
        topGap_ = gap;
        setViewportMargins(0, gap, 0, 0);
    }
    fitting_ = false;
}

void LogView::resizeEvent(QResizeEvent* event) {
    QScrollBar* bar = verticalScrollBar();
    const bool atEnd = bar->value() >= bar->maximum();
    QPlainTextEdit::resizeEvent(event);
    FitLines();
    // A resize keeps the end in view, unless the user had scrolled away from it.
    if (atEnd) bar->setValue(bar->maximum());
}

}  // namespace qz::app
