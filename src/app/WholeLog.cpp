/*
 * Keeps a read-only text view above a search line and searches from the view's own cursor, so
 * repeated searches step from hit to hit. New messages go in through a second cursor, which does
 * not replace what the user has selected. Title and label stay empty until SetTexts is called.
 */
#include "WholeLog.h"

#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QShortcut>
#include <QTextCursor>
#include <QTextDocument>
#include <QVBoxLayout>

#include "LogView.h"

namespace qz::app {

WholeLogWindow::WholeLogWindow(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("WholeLog"));
    // Replaces the dialog type, so the window counts as an ordinary top-level one.
    setWindowFlags(Qt::Window);
    view_ = new QPlainTextEdit(this);
    view_->setObjectName(QStringLiteral("WholeLogText"));
    view_->setReadOnly(true);
    // Must follow setReadOnly, which resets these flags.
    view_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    view_->setLineWrapMode(QPlainTextEdit::NoWrap);
    view_->setFont(LogFont());
    findLabel_ = new QLabel(this);
    find_ = new QLineEdit(this);
    find_->setObjectName(QStringLiteral("WholeLogFind"));
    find_->setClearButtonEnabled(true);
    findLabel_->setBuddy(find_);
    connect(find_, &QLineEdit::returnPressed, this, [this] { FindNext(find_->text()); });
    auto* findShortcut = new QShortcut(QKeySequence::Find, this);
    connect(findShortcut, &QShortcut::activated, this, [this] {
        find_->setFocus(Qt::ShortcutFocusReason);
        find_->selectAll();
    });
    auto* row = new QHBoxLayout;
    row->addWidget(findLabel_);
    row->addWidget(find_, 1);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(view_, 1);
    layout->addLayout(row);
    const int digit = view_->fontMetrics().horizontalAdvance(QLatin1Char('0'));
    resize(digit * 100, view_->fontMetrics().lineSpacing() * 30);
}

void WholeLogWindow::SetTexts(const QString& title, const QString& findLabel) {
    setWindowTitle(title);
    findLabel_->setText(findLabel);
}

void WholeLogWindow::ShowText(const QString& text) {
    view_->setPlainText(text);
    view_->moveCursor(QTextCursor::End);
}

void WholeLogWindow::AddText(const QString& text) {
    QScrollBar* bar = view_->verticalScrollBar();
    // Read before the insertion raises the maximum: at 40 of 40, one more line makes it 40 of 41,
    // which no longer counts as the end.
    const bool atEnd = bar->value() >= bar->maximum();
    QTextCursor cursor(view_->document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(text);
    if (atEnd) bar->setValue(bar->maximum());
}

QString WholeLogWindow::Text() const {
    return view_->toPlainText();
}

bool WholeLogWindow::FindNext(const QString& text) {
    if (text.isEmpty()) return false;
    if (view_->find(text)) return true;
    // From the top once more.
    QTextCursor cursor = view_->textCursor();
    // ShowText leaves the cursor at the end, so a first search gets its hit here. If this pass
    // fails too, the cursor stays at the top.
    cursor.movePosition(QTextCursor::Start);
    view_->setTextCursor(cursor);
    return view_->find(text);
}

}  // namespace qz::app
