// A small circular progress indicator that turns while it is shown.
#pragma once

#include <QTimer>
#include <QWidget>

namespace pelmar {

class ProgressSpinner : public QWidget {
    Q_OBJECT

  public:
    explicit ProgressSpinner(int diameter = 32, QWidget* parent = nullptr);

    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    int m_diameter;
    int m_angle = 0;
    QTimer m_timer;
};

// A message in a bar at the bottom of a screen that goes away by itself; a new one replaces the
// one still shown.
class SnackBar : public QWidget {
    Q_OBJECT

  public:
    // Shows `text` at the bottom of `screen`.
    static SnackBar* show(QWidget* screen, const QString& text);

    QString text() const;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    explicit SnackBar(QWidget* screen, const QString& text);
    void place();
};

}  // namespace pelmar
