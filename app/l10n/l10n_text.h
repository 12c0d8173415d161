// A text view that shows its text in the current interface language.
#pragma once

#include <QLabel>
#include <QString>

namespace pelmar {

// Shows `AppStrings::literal` of its text and follows every language change. Style and alignment
// are the label's own (font, palette, `setAlignment`) and pass through unchanged. Text is plain and
// wraps at word boundaries; with a line limit it is cut after that many lines, with an ellipsis or
// without.
class L10nText : public QLabel {
    Q_OBJECT

  public:
    enum class Overflow { Clip, Ellipsis };

    explicit L10nText(const QString& text = QString(), QWidget* parent = nullptr);

    // The text as given, before translation.
    const QString& sourceText() const { return m_sourceText; }
    void setSourceText(const QString& text);

    Overflow overflow() const { return m_overflow; }
    void setOverflow(Overflow overflow);

    // 0 shows every line.
    int maxLines() const { return m_maxLines; }
    void setMaxLines(int maxLines);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    void refresh();

    QString m_sourceText;
    QString m_translated;
    Overflow m_overflow = Overflow::Clip;
    int m_maxLines = 0;
};

}  // namespace pelmar
