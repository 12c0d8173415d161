/*
 * Shows a label's text in the current interface language, optionally cut to a fixed number of
 * lines. Every change leads to `refresh`: the constructor, each setter, a locale change, a resize
 * and a font change. `refresh` stores the literal translation of `m_sourceText` in `m_translated`.
 * When a line limit and a positive width exist, it lays that text out with `limitLines` and shows
 * the cut version. The size hints read `m_translated` and the limit, never the shown text.
 */
#include "l10n_text.h"

#include <QEvent>
#include <QFontMetrics>
#include <QTextLayout>
#include <optional>

#include "app_locale_controller.h"
#include "app_strings.h"

namespace pelmar {

namespace {

// `text` laid out in `width` pixels, cut to `maxLines` lines; the last kept line takes the rest of
// the text, elided when asked. Empty when the text fits as it is.
std::optional<QString> limitLines(const QString& text, const QFont& font, int width, int maxLines,
                                  L10nText::Overflow overflow) {
    QString flowing = text;
    // QTextLayout breaks lines at QChar::LineSeparator, so hard newlines become separators and
    // each one still starts a counted line.
    flowing.replace(QLatin1Char('\n'), QChar::LineSeparator);
    QTextLayout layout(flowing, font);
    QTextOption option;
    // The "anywhere" fallback breaks a word wider than `width` too, so no laid-out line is wider
    // than the label.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    QList<QTextLine> lines;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        lines.append(line);
    }
    layout.endLayout();
    // Nothing to cut: with maxLines 2 and a text of 2 laid-out lines, the caller keeps the label's
    // own wrapping.
    if (lines.size() <= maxLines) {
        return std::nullopt;
    }
    auto lineText = [&flowing](qsizetype start, qsizetype length) {
        QString part = flowing.mid(start, length);
        // A wrap point leaves trailing blanks or a separator on a line; dropping them keeps the
        // joined lines free of stray spaces.
        while (!part.isEmpty() && (part.back().isSpace() || part.back() == QChar::LineSeparator)) {
            part.chop(1);
        }
        return part;
    };
    QStringList kept;
    for (int index = 0; index < maxLines - 1; ++index) {
        kept.append(lineText(lines[index].textStart(), lines[index].textLength()));
    }
    const QTextLine& last = lines[maxLines - 1];
    // Ellipsis flattens everything from the last kept line onward to one line and elides it to
    // `width`, so that line ends in an ellipsis.
    if (overflow == L10nText::Overflow::Ellipsis) {
        QString rest = flowing.mid(last.textStart());
        rest.replace(QChar::LineSeparator, QLatin1Char(' '));
        kept.append(QFontMetrics(font).elidedText(rest, Qt::ElideRight, width));
    } else {
        kept.append(lineText(last.textStart(), last.textLength()));
    }
    return kept.join(QLatin1Char('\n'));
}

}  // namespace

L10nText::L10nText(const QString& text, QWidget* parent) : QLabel(parent), m_sourceText(text) {
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
    // Each view listens to the process-wide controller, so a language change re-translates it
    // without its owner doing anything.
    connect(&AppLocaleController::instance(), &AppLocaleController::localeChanged, this, &L10nText::refresh);
    refresh();
}

void L10nText::setSourceText(const QString& text) {
    if (text == m_sourceText) {
        return;
    }
    m_sourceText = text;
    refresh();
}

void L10nText::setOverflow(Overflow overflow) {
    m_overflow = overflow;
    refresh();
}

void L10nText::setMaxLines(int maxLines) {
    // A negative limit clamps to 0, which means no limit.
    m_maxLines = std::max(0, maxLines);
    refresh();
}

QSize L10nText::sizeHint() const {
    if (m_maxLines == 0) {
        return QLabel::sizeHint();
    }
    // Based on the whole text, not on what the current width left of it, so that eliding never
    // feeds back into the width the layout offers.
    const QFontMetrics metrics(font());
    int widest = 0;
    // Width is the widest unwrapped paragraph. Height is exactly the limit in lines, e.g. 2 ×
    // lineSpacing plus the margins for maxLines 2.
    for (const QString& paragraph : m_translated.split(QLatin1Char('\n'))) {
        widest = std::max(widest, metrics.horizontalAdvance(paragraph));
    }
    const QMargins margins = contentsMargins();
    return QSize(widest + margins.left() + margins.right(),
                 metrics.lineSpacing() * m_maxLines + margins.top() + margins.bottom());
}

QSize L10nText::minimumSizeHint() const {
    if (m_maxLines == 0) {
        return QLabel::minimumSizeHint();
    }
    const QFontMetrics metrics(font());
    const QMargins margins = contentsMargins();
    // The narrowest elided line is a lone ellipsis, and the shortest is one line, so that is the
    // least the view asks for.
    return QSize(metrics.horizontalAdvance(QChar(0x2026)) + margins.left() + margins.right(),
                 metrics.lineSpacing() + margins.top() + margins.bottom());
}

void L10nText::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    // Only a line limit depends on width and font; without one, the label's own word wrap already
    // adapts.
    if (m_maxLines > 0) {
        refresh();
    }
}

void L10nText::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange && m_maxLines > 0) {
        refresh();
    }
}

void L10nText::refresh() {
    const QString translated = AppStrings::current().literal(m_sourceText);
    if (translated != m_translated) {
        m_translated = translated;
        // Only a new translation can change the size hints, so the layout is asked to recompute
        // just then.
        updateGeometry();
    }
    std::optional<QString> limited;
    const int width = contentsRect().width();
    // A zero width occurs before the first layout; the whole text is shown until a real width
    // arrives with a resize.
    if (m_maxLines > 0 && width > 0) {
        limited = limitLines(m_translated, font(), width, m_maxLines, m_overflow);
    }
    // A cut text holds its own line breaks; wrapping it again could add a line.
    setWordWrap(!limited);
    const QString shown = limited.value_or(m_translated);
    // Resizes often give the same result again, so setText runs only when the shown text really
    // differs.
    if (shown != text()) {
        setText(shown);
    }
}

}  // namespace pelmar
