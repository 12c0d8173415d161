// The interface texts in English, Korean and Japanese, and the lookups over them.
//
// Two tables ship with the application (see strings/*.json): the main table, which `text` reads
// by key, and the second table, which only the literal lookup reads. Each is a JSON array of rows
// {"key", "en", "ko", "ja"}; the row order is the table order, which decides which entry a literal
// matches first.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <array>
#include <optional>

namespace pelmar {

class TranslationTable {
  public:
    struct Entry {
        QString key;
        QString text;
    };

    // The languages a table may hold, in the order the literal lookup searches them.
    static const QStringList& languages();

    // Reads a table from its JSON rows. On malformed input returns an empty table and sets `error`
    // (when given) to a sentence naming the offending row.
    static TranslationTable fromJson(const QByteArray& json, QString* error = nullptr);

    // The entries of one language in table order; empty when the table lacks that language.
    const QList<Entry>& entries(const QString& language) const;
    std::optional<QString> text(const QString& language, const QString& key) const;
    bool hasLanguage(const QString& language) const { return m_entries.contains(language); }
    // The keys of the table in row order.
    const QStringList& keys() const { return m_keys; }

  private:
    QStringList m_keys;
    QHash<QString, QList<Entry>> m_entries;
    QHash<QString, QHash<QString, QString>> m_texts;
};

// Replaces every "{name}" in `text` for which `lookup` has a value, in one pass: a value that itself
// contains "{...}" is copied as it stands and never filled in turn.
template <typename Lookup>
QString fillSlots(const QString& text, Lookup&& lookup);

// Both tables with the literal cache and the slot templates built over them. The application uses
// one process-wide catalogue (`builtIn`); tests may build their own over small tables. Not
// thread-safe: the interface runs on one thread.
class StringCatalog {
  public:
    StringCatalog(TranslationTable main, TranslationTable second);

    // The tables compiled into the application, loaded on first use.
    static StringCatalog& builtIn();

    const TranslationTable& mainTable() const { return m_tables[0]; }
    const TranslationTable& secondTable() const { return m_tables[1]; }

    // The main table's text of `key` in `language`, else in English, else the key itself; then
    // every "{name}" of `values` is filled in.
    QString text(const QString& language, const QString& key,
                 const QHash<QString, QString>& values = {}) const;

    // A literal interface text (in any of the three languages) shown in `language`: the text of the
    // first entry, in either table, that equals it; else the first slot template that matches it
    // whole, with the captured slot texts carried over; else the literal unchanged. Cached.
    QString literal(const QString& language, const QString& text);

  private:
    struct ExactMatch {
        int table;
        QString key;
    };
    struct Template {
        int table;
        QString key;
        QRegularExpression pattern;
        QStringList slotNames;
    };

    void buildExactIndex();
    void buildTemplates();
    QString translate(const QString& language, const QString& text);

    std::array<TranslationTable, 2> m_tables;
    // First entry for every text, in search order; same result as walking the tables each time.
    QHash<QString, ExactMatch> m_exact;
    bool m_exactBuilt = false;
    QList<Template> m_templates;
    bool m_templatesBuilt = false;
    QHash<QString, QString> m_cache;
};

template <typename Lookup>
QString fillSlots(const QString& text, Lookup&& lookup) {
    QString result;
    result.reserve(text.size());
    qsizetype i = 0;
    while (i < text.size()) {
        const qsizetype open = text.indexOf(QLatin1Char('{'), i);
        if (open < 0) {
            break;
        }
        result += QStringView(text).mid(i, open - i);
        const qsizetype close = text.indexOf(QLatin1Char('}'), open + 1);
        if (close < 0) {
            i = open;
            break;
        }
        const QStringView name = QStringView(text).mid(open + 1, close - open - 1);
        std::optional<QString> value;
        if (!name.contains(QLatin1Char('{'))) {
            value = lookup(name);
        }
        if (value) {
            result += *value;
            i = close + 1;
        } else {
            result += QLatin1Char('{');
            i = open + 1;
        }
    }
    result += QStringView(text).mid(i);
    return result;
}

}  // namespace pelmar
