// The frame and cards that give the desktop screens one look: a page with a large title, a card
// surface, a section heading, an empty-state card and the product's brand title. Every text is
// shown through `L10nText`, so a literal that the tables know appears in the interface language.
#pragma once

#include <QColor>
#include <QIcon>
#include <QList>
#include <QMargins>
#include <QString>
#include <QWidget>
#include <optional>

class QAbstractButton;
class QLabel;
class QToolButton;

namespace pelmar {

class L10nText;

// A page: a top bar with the title in large extra-bold text, the actions at its end and an optional
// tab bar below it, then the body on a light background inset by the padding. On a page stack the
// top bar also shows a back button, which asks the stack to close the page.
class DesktopPageScaffold : public QWidget {
    Q_OBJECT

  public:
    DesktopPageScaffold(const QString& title, QWidget* body, const QList<QWidget*>& actions = {},
                        QWidget* bottom = nullptr, QMargins bodyPadding = QMargins(24, 20, 24, 24),
                        QWidget* parent = nullptr);

    void setTitle(const QString& title);
    QString title() const;
    QWidget* body() const { return m_body; }
    // Shown while the page lies on a page stack that can go back.
    void setBackVisible(bool visible);
    bool isBackVisible() const;

  signals:
    void backRequested();

  private:
    L10nText* m_title;
    QToolButton* m_back;
    QWidget* m_body;
};

// A bordered, rounded card with a soft shadow around its child.
class DesktopSurfaceCard : public QWidget {
    Q_OBJECT

  public:
    explicit DesktopSurfaceCard(QWidget* child, QMargins padding = QMargins(20, 20, 20, 20),
                                QMargins margin = QMargins(), QColor colour = Qt::white,
                                QWidget* parent = nullptr);

    QWidget* child() const { return m_child; }

  private:
    QWidget* m_child;
};

// A section title in an extra-bold title style, filling the width.
class DesktopSectionHeading : public QWidget {
    Q_OBJECT

  public:
    explicit DesktopSectionHeading(const QString& title, QWidget* parent = nullptr);

    L10nText* titleText() const { return m_title; }

  private:
    L10nText* m_title;
};

// A centred white card, at most 460 px wide: the icon in a tinted rounded square, the title, and
// the message and the action when given.
class DesktopEmptyState : public QWidget {
    Q_OBJECT

  public:
    static constexpr int kMaximumContentWidth = 460;

    DesktopEmptyState(const QIcon& icon, const QString& title,
                      const std::optional<QString>& message = std::nullopt, QAbstractButton* action = nullptr,
                      QWidget* parent = nullptr);

    L10nText* titleText() const { return m_title; }
    // Absent when no message was given.
    L10nText* messageText() const { return m_message; }
    QAbstractButton* action() const { return m_action; }

  private:
    L10nText* m_title;
    L10nText* m_message = nullptr;
    QAbstractButton* m_action;
};

// The product's name beside its symbol, as narrow as its content. Without a text size the name
// takes the size of the text around it.
class PelmarBrandTitle : public QWidget {
    Q_OBJECT

  public:
    static inline const QString kSymbolResource = QStringLiteral(":/assets/branding/pelmar-symbol-1024.png");

    explicit PelmarBrandTitle(double logoSize, std::optional<double> textSize = std::nullopt,
                              QWidget* parent = nullptr);

    QLabel* logo() const { return m_logo; }
    QLabel* name() const { return m_name; }

  protected:
    void changeEvent(QEvent* event) override;

  private:
    void applyFont();

    std::optional<double> m_textSize;
    QLabel* m_logo;
    QLabel* m_name;
};

}  // namespace pelmar
