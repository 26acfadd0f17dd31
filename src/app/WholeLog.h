// Every message since the program started, in a window of its own: scrollable, searchable,
// copyable. The main window's view keeps its seventeen messages.
#pragma once

#include <QDialog>

class QLineEdit;
class QPlainTextEdit;
class QLabel;

namespace qz::app {

class WholeLogWindow : public QDialog {
    Q_OBJECT
  public:
    explicit WholeLogWindow(QWidget* parent = nullptr);

    // The texts of the window in the program's language.
    void SetTexts(const QString& title, const QString& findLabel);
    // Replaces the text, scrolled to its end.
    void ShowText(const QString& text);
    // Adds one message behind the others; the view follows the end when it stood there.
    void AddText(const QString& text);
    QString Text() const;
    // Selects the next place of `text` from the cursor on, from the top after the end; false when
    // the text is nowhere.
    bool FindNext(const QString& text);

  private:
    QPlainTextEdit* view_;
    QLineEdit* find_;
    QLabel* findLabel_;
};

}  // namespace qz::app
