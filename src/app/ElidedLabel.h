// A one-line label that gives up width before anything beside it: a text that does not fit ends
// in an ellipsis, and the whole text stands in the tooltip.
#pragma once

#include <QLabel>

namespace qz::app {

class ElidedLabel : public QLabel {
    Q_OBJECT
  public:
    explicit ElidedLabel(QWidget* parent = nullptr);

    void SetFullText(const QString& text);
    const QString& FullText() const { return full_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    void Elide();

    QString full_;
};

}  // namespace qz::app
