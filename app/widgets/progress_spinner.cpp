/*
 * Draws a turning progress arc, and shows short messages in a bar at the bottom of a screen
 * widget. The spinner's timer runs only while the spinner is shown; each tick advances the angle
 * and repaints. A snack bar is a child of its screen and watches the screen's resizes to stay
 * centred at the bottom. It deletes itself after four seconds, and SnackBar::show first removes
 * any bar already there.
 */
#include "widgets/progress_spinner.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>

namespace pelmar {

ProgressSpinner::ProgressSpinner(int diameter, QWidget* parent) : QWidget(parent), m_diameter(diameter) {
    setFixedSize(diameter, diameter);
    // Ticks of 16 ms at 8 degrees each give 45 ticks, about 0.72 s, per turn.
    m_timer.setInterval(16);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        m_angle = (m_angle + 8) % 360;
        update();
    });
}

QSize ProgressSpinner::sizeHint() const {
    return {m_diameter, m_diameter};
}

void ProgressSpinner::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // For a diameter of 32 the stroke is 3 px; any diameter below 30 stays at 2 px.
    const int stroke = qMax(2, m_diameter / 10);
    QPen pen(palette().color(QPalette::Highlight), stroke, Qt::SolidLine, Qt::RoundCap);
    painter.setPen(pen);
    const QRectF circle = QRectF(rect()).adjusted(stroke, stroke, -stroke, -stroke);
    // Qt measures arcs in sixteenths of a degree, counter-clockwise, so the negative start makes
    // the arc turn clockwise. The 270-degree span leaves a quarter gap.
    painter.drawArc(circle, -m_angle * 16, 270 * 16);
}

void ProgressSpinner::showEvent(QShowEvent* event) {
    m_timer.start();
    QWidget::showEvent(event);
}

void ProgressSpinner::hideEvent(QHideEvent* event) {
    m_timer.stop();
    QWidget::hideEvent(event);
}

SnackBar* SnackBar::show(QWidget* screen, const QString& text) {
    // Reparenting removes old bars from the screen at once, so a later findChildren no longer sees
    // them, while their deletion waits for the event loop.
    for (SnackBar* shown : screen->findChildren<SnackBar*>(QString(), Qt::FindDirectChildrenOnly)) {
        shown->deleteLater();
        shown->hide();
        shown->setParent(nullptr);
    }
    auto* bar = new SnackBar(screen, text);
    // The call is qualified because the static show hides the inherited QWidget::show.
    bar->QWidget::show();
    bar->raise();
    return bar;
}

SnackBar::SnackBar(QWidget* screen, const QString& text) : QWidget(screen) {
    setObjectName(QStringLiteral("snackBar"));
    // A plain QWidget paints a style-sheet background only with this attribute.
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(
        QStringLiteral("#snackBar { background: #2B2F36; border-radius: 8px; } QLabel { color: white; }"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 12, 16, 12);
    auto* label = new QLabel(text);
    label->setObjectName(QStringLiteral("snackBarText"));
    // Server messages pass through here: never read them as markup.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    row->addWidget(label);
    screen->installEventFilter(this);
    place();
    // Long enough to read a sentence or two.
    QPointer<SnackBar> self(this);
    QTimer::singleShot(4000, this, [self] {
        if (self) {
            self->deleteLater();
        }
    });
}

QString SnackBar::text() const {
    return findChild<QLabel*>(QStringLiteral("snackBarText"))->text();
}

bool SnackBar::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parentWidget() && event->type() == QEvent::Resize) {
        place();
    }
    return QWidget::eventFilter(watched, event);
}

void SnackBar::place() {
    QWidget* screen = parentWidget();
    // A 400 px screen gives 368 px, a wide screen 560 px, and a 100 px screen gives 68 px, which
    // is raised to 120.
    const int width = qMin(560, screen->width() - 32);
    setFixedWidth(qMax(width, 120));
    adjustSize();
    move((screen->width() - this->width()) / 2, screen->height() - height() - 24);
}

}  // namespace pelmar
