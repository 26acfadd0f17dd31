// The message log's view: one font for Latin and Chinese text, so every line has one height, and
// the last line at the bottom edge whatever the height of the window.
#pragma once

#include <QColor>
#include <QFont>
#include <QPlainTextEdit>

namespace qz::app {

// A font that holds Latin and CJK glyphs alike, at the application font's size; the
// application font when none of them is installed.
QFont LogFont();

class LogView : public QPlainTextEdit {
    Q_OBJECT
  public:
    explicit LogView(QWidget* parent = nullptr);

    // Replaces the text and scrolls to its last line and first column.
    void ShowText(const QString& text);
    // The height of the whole view when it shows `lines` lines without scrolling.
    int HeightForLines(int lines) const;
    // The height of one line.
    qreal LineHeight() const;
    // The last line on a band of `colour`, until the text changes.
    void SetBand(const QColor& colour);
    // The band on the last line that reads `line` (the run's stop message), kept in sight; on
    // the last line when none does.
    void SetBand(const QColor& colour, const QString& line);
    void ClearBand();
    bool HasBand() const { return !extraSelections().isEmpty(); }

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    void ScrollToEnd();
    void FitLines();

    int topGap_ = 0;  // the part of a line's height left over above the text
    bool fitting_ = false;
};

}  // namespace qz::app
