/*
 * Builds the shared desktop page pieces from plain Qt layouts. Each constructor creates its
 * layouts and child widgets once, and places the widgets it is given (body, actions, tab bar, card
 * child, action button) into those layouts. It keeps pointers to the ones its accessors return.
 * Fonts are set through setWeight, and colours through palettes or style sheets keyed to one
 * object name. The brand title applies its font again whenever the font it inherits changes.
 */
#include "widgets/page_frame.h"

#include <QAbstractButton>
#include <QEvent>
#include <QFrame>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include "l10n/l10n_text.h"

// Q_INIT_RESOURCE must be used outside any namespace.
static void registerBrandingResource() {
    Q_INIT_RESOURCE(branding);
}

namespace pelmar {
namespace {

// kPageBackground becomes the page body's Window colour; kBorder is the outline colour of every
// surface card.
constexpr char kPageBackground[] = "#F5F7FB";
constexpr char kBorder[] = "#DDE3EE";

// Only the weight and, when given, the pixel size change; the rest of the font comes from the
// widget. A size of 26.4 rounds to 26 px, and without a size the widget keeps the one it has.
void setWeight(QWidget* widget, QFont::Weight weight, std::optional<double> pixelSize = std::nullopt) {
    QFont font = widget->font();
    font.setWeight(weight);
    if (pixelSize) {
        font.setPixelSize(qRound(*pixelSize));
    }
    widget->setFont(font);
}

}  // namespace

DesktopPageScaffold::DesktopPageScaffold(const QString& title, QWidget* body, const QList<QWidget*>& actions,
                                         QWidget* bottom, QMargins bodyPadding, QWidget* parent)
    : QWidget(parent), m_title(new L10nText(title)), m_back(new QToolButton), m_body(body) {
    // The column runs top bar, optional bottom widget, then the body area. Zero margins and
    // spacing make these touch edge to edge.
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* topBar = new QWidget;
    topBar->setObjectName(QStringLiteral("pageTopBar"));
    auto* row = new QHBoxLayout(topBar);
    row->setContentsMargins(16, 12, 16, 12);
    m_back->setObjectName(QStringLiteral("pageBack"));
    // The back button stays hidden until setBackVisible(true), and its click is forwarded
    // unchanged as backRequested.
    m_back->setIcon(style()->standardIcon(QStyle::SP_ArrowBack));
    m_back->setAutoRaise(true);
    m_back->setVisible(false);
    connect(m_back, &QToolButton::clicked, this, &DesktopPageScaffold::backRequested);
    row->addWidget(m_back);
    m_title->setObjectName(QStringLiteral("pageTitle"));
    setWeight(m_title, QFont::ExtraBold, 26);
    // Stretch 1 lets the title take all free width in the row, which pushes any actions to the
    // row's end.
    row->addWidget(m_title, 1);
    // Without actions the bar ends at the title: no empty action area is added.
    for (QWidget* action : actions) {
        row->addWidget(action);
    }
    column->addWidget(topBar);
    // The bottom widget sits between the bar and the body area, so the body's padding and
    // background do not apply to it.
    if (bottom != nullptr) {
        column->addWidget(bottom);
    }

    auto* area = new QWidget;
    area->setObjectName(QStringLiteral("pageBody"));
    // A plain QWidget paints the Window colour set below only when it fills its background
    // automatically.
    area->setAutoFillBackground(true);
    QPalette palette = area->palette();
    palette.setColor(QPalette::Window, QColor(QString::fromLatin1(kPageBackground)));
    area->setPalette(palette);
    auto* inset = new QVBoxLayout(area);
    // The padding belongs to this inner layout, so the light background still reaches the page
    // edges.
    inset->setContentsMargins(bodyPadding);
    if (body != nullptr) {
        inset->addWidget(body);
    }
    // Stretch 1 gives the body area all height left after the bar and the bottom widget. With a
    // null body the area stays empty but still fills that height.
    column->addWidget(area, 1);
}

void DesktopPageScaffold::setTitle(const QString& title) {
    m_title->setSourceText(title);
}

// Returns the text in the form setTitle and the constructor take it, through L10nText's source
// text.
QString DesktopPageScaffold::title() const {
    return m_title->sourceText();
}

void DesktopPageScaffold::setBackVisible(bool visible) {
    m_back->setVisible(visible);
}

bool DesktopPageScaffold::isBackVisible() const {
    // isHidden reflects only setBackVisible; isVisible would also be false while the page itself
    // is not yet shown.
    return !m_back->isHidden();
}

DesktopSurfaceCard::DesktopSurfaceCard(QWidget* child, QMargins padding, QMargins margin, QColor colour,
                                       QWidget* parent)
    : QWidget(parent), m_child(child) {
    auto* outer = new QVBoxLayout(this);
    // The margin lies outside the drawn card, while the padding sits inside it around the child.
    outer->setContentsMargins(margin);
    auto* surface = new QFrame;
    surface->setObjectName(QStringLiteral("surfaceCard"));
    // The id selector styles only the frame named surfaceCard, so the child keeps its own look.
    // HexArgb keeps the colour's alpha, so white becomes #ffffffff.
    surface->setStyleSheet(
        QStringLiteral("#surfaceCard { background: %1; border: 1px solid %2; border-radius: 14px; }")
            .arg(colour.name(QColor::HexArgb), QString::fromLatin1(kBorder)));
    auto* shadow = new QGraphicsDropShadowEffect(surface);
    shadow->setBlurRadius(18);
    shadow->setOffset(0, 3);
    shadow->setColor(QColor(20, 40, 80, 28));
    surface->setGraphicsEffect(shadow);
    auto* inner = new QVBoxLayout(surface);
    inner->setContentsMargins(padding);
    if (child != nullptr) {
        inner->addWidget(child);
    }
    outer->addWidget(surface);
}

DesktopSectionHeading::DesktopSectionHeading(const QString& title, QWidget* parent)
    : QWidget(parent), m_title(new L10nText(title)) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    m_title->setObjectName(QStringLiteral("sectionHeading"));
    setWeight(m_title, QFont::ExtraBold, 18);
    // Expanding horizontally makes the heading span the row rather than just its text.
    m_title->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    row->addWidget(m_title);
}

DesktopEmptyState::DesktopEmptyState(const QIcon& icon, const QString& title,
                                     const std::optional<QString>& message, QAbstractButton* action,
                                     QWidget* parent)
    : QWidget(parent), m_title(new L10nText(title)), m_action(action) {
    auto* content = new QWidget;
    // This caps the column of title, message and action at kMaximumContentWidth, 460 px, however
    // wide the window is.
    content->setMaximumWidth(kMaximumContentWidth);
    auto* column = new QVBoxLayout(content);
    column->setSpacing(12);

    auto* iconSquare = new QLabel;
    iconSquare->setObjectName(QStringLiteral("emptyStateIcon"));
    iconSquare->setFixedSize(64, 64);
    iconSquare->setAlignment(Qt::AlignCenter);
    // A 32 px icon in the 64 px square leaves 16 px of tint on each side.
    iconSquare->setPixmap(icon.pixmap(32, 32));
    iconSquare->setStyleSheet(
        QStringLiteral("#emptyStateIcon { background: #E6EEFC; border-radius: 16px; }"));
    column->addWidget(iconSquare, 0, Qt::AlignHCenter);

    m_title->setObjectName(QStringLiteral("emptyStateTitle"));
    m_title->setAlignment(Qt::AlignHCenter);
    setWeight(m_title, QFont::Bold, 17);
    column->addWidget(m_title);
    // m_message is created only when a message is given; otherwise it keeps its nullptr default
    // and messageText() returns null.
    if (message) {
        m_message = new L10nText(*message);
        m_message->setObjectName(QStringLiteral("emptyStateMessage"));
        m_message->setAlignment(Qt::AlignHCenter);
        QPalette palette = m_message->palette();
        palette.setColor(QPalette::WindowText, QColor(0x6B, 0x72, 0x80));
        m_message->setPalette(palette);
        column->addWidget(m_message);
    }
    if (action != nullptr) {
        column->addWidget(action, 0, Qt::AlignHCenter);
    }

    auto* card = new DesktopSurfaceCard(content, QMargins(32, 28, 32, 28));
    // The card's cap adds the 32 px padding on the left and right: 460 + 64 = 524 px.
    card->setMaximumWidth(kMaximumContentWidth + 2 * 32);
    // The card takes the width it may have (wrapped text then gets its full height), centred
    // between two equal stretches.
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    // With stretch factors 1, 100 and 1, the card gets nearly all spare width up to 524 px, and
    // the two side stretches share the rest equally.
    row->addWidget(card, 100);
    row->addStretch(1);
    auto* centred = new QVBoxLayout(this);
    // Equal stretches above and below centre the card vertically.
    centred->addStretch(1);
    centred->addLayout(row);
    centred->addStretch(1);
}

PelmarBrandTitle::PelmarBrandTitle(double logoSize, std::optional<double> textSize, QWidget* parent)
    : QWidget(parent),
      m_textSize(textSize),
      m_logo(new QLabel),
      m_name(new QLabel(QStringLiteral("Pelmar"))) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    // The symbol lives in the static library; its resource registers on first use.
    static const bool registered = (registerBrandingResource(), true);
    Q_UNUSED(registered);
    const int side = qRound(logoSize);
    m_logo->setObjectName(QStringLiteral("brandSymbol"));
    m_logo->setFixedSize(side, side);
    // The image is scaled in device pixels and tagged with the ratio. At ratio 2, a 28 px logo
    // gets a 56×56 image drawn in 28×28 logical pixels.
    const qreal ratio = devicePixelRatioF();
    QPixmap symbol = QPixmap(kSymbolResource)
                         .scaled(QSize(side, side) * ratio, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    symbol.setDevicePixelRatio(ratio);
    m_logo->setPixmap(symbol);
    m_name->setObjectName(QStringLiteral("brandName"));
    row->addWidget(m_logo);
    row->addWidget(m_name);
    // Fixed in both directions keeps the title as narrow as its logo and name.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    applyFont();
}

void PelmarBrandTitle::changeEvent(QEvent* event) {
    // The name follows the surrounding font, but stays bold and keeps an explicit size.
    if (event->type() == QEvent::FontChange) {
        applyFont();
    }
    QWidget::changeEvent(event);
}

void PelmarBrandTitle::applyFont() {
    QFont font = this->font();
    font.setBold(true);
    // Without m_textSize the pixel size stays whatever this widget's font has, such as 23 px taken
    // from its parent.
    if (m_textSize) {
        font.setPixelSize(qRound(*m_textSize));
    }
    m_name->setFont(font);
}

}  // namespace pelmar
