/*
 * Keeps the whole text in full_ and gives QLabel a cut copy, which Elide makes anew after each
 * text change and resize.
 */
#include "ElidedLabel.h"

#include <QResizeEvent>

namespace qz::app {

ElidedLabel::ElidedLabel(QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

void ElidedLabel::SetFullText(const QString& text) {
    if (text == full_) return;
    full_ = text;
    setToolTip(text);
    Elide();
    updateGeometry();
}

QSize ElidedLabel::sizeHint() const {
    const int margins = contentsMargins().left() + contentsMargins().right() + 2 * margin();
    // Measured from full_, as the cut copy would ask only for its shortened width.
    return {fontMetrics().horizontalAdvance(full_) + margins, QLabel::sizeHint().height()};
}

QSize ElidedLabel::minimumSizeHint() const {
    return {fontMetrics().horizontalAdvance(QStringLiteral("\u2026")) * 3,
            QLabel::minimumSizeHint().height()};
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    Elide();
}

void ElidedLabel::Elide() {
    const int width = contentsRect().width() - 2 * margin();
    const QString shown = fontMetrics().elidedText(full_, Qt::ElideRight, std::max(width, 0));
    // An unchanged text is not set again, which spares needless layout work during a resize.
    if (text() != shown) setText(shown);
}

}  // namespace qz::app
