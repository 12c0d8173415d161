/*
 * Loads JSON translation tables into per-language lookups and answers two kinds of query over
 * them. TranslationTable::fromJson checks every field of a row before storing it, then keeps each
 * language's texts both as a row-ordered entry list and as a key-to-text hash. StringCatalog::text
 * reads the main table by key and fills "{name}" slots from caller values. StringCatalog::literal
 * maps a shown text back to an entry and caches each answer: it first tries an exact-text index,
 * then regex templates made from slotted texts, both built lazily on first need in table, language
 * and row order.
 */
#include "translation_tables.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QTextStream>

// Outside any namespace: resources of a static library are only linked in when referenced.
static void initTranslationResources() {
    // Registers the l10n resource bundle so the ":/l10n/..." paths can be opened; builtIn calls
    // this before loading either table.
    Q_INIT_RESOURCE(l10n);
}

namespace pelmar {

namespace {

// The only row field that is not a language code; fromJson skips it when checking languages and
// reads it as the row's identity.
const QString kKeyField = QStringLiteral("key");

// On an open or parse failure this returns the empty table fromJson or the default gives, so
// lookups over it find nothing and fall back as text and translate describe.
TranslationTable loadBuiltInTable(const QString& resource) {
    QFile file(resource);
    QString error;
    TranslationTable table;
    if (!file.open(QIODevice::ReadOnly)) {
        error = file.errorString();
    } else {
        table = TranslationTable::fromJson(file.readAll(), &error);
    }
    // fromJson writes the error only on failure, so an empty string here means the table loaded.
    if (!error.isEmpty()) {
        // A broken bundled table is a packaging fault; texts then fall back to their keys.
        QTextStream(stdout) << "[L10N] table=" << resource << " error=" << error << Qt::endl;
    }
    return table;
}

// Slot names: letters, digits and "_" in braces.
const QRegularExpression& slotPattern() {
    // Built once on first call. Example: in "{count} files" it captures "count"; "{a-b}" does not
    // match, so it stays literal text and is escaped as such in templates.
    static const QRegularExpression pattern(QStringLiteral("\\{([A-Za-z0-9_]+)\\}"));
    return pattern;
}

// A slot matches one or more characters other than line breaks, as few as possible.
const QString kSlotCapture = QStringLiteral("([^\\n\\r\\x{2028}\\x{2029}]+?)");

}  // namespace

// Both the set of fields fromJson accepts and the order in which both index builders walk a
// table's languages.
const QStringList& TranslationTable::languages() {
    static const QStringList codes{QStringLiteral("en"), QStringLiteral("ko"), QStringLiteral("ja")};
    return codes;
}

TranslationTable TranslationTable::fromJson(const QByteArray& json, QString* error) {
    // Any failure returns a fresh empty table, so one bad row discards every row read before it.
    auto fail = [error](const QString& message) {
        if (error) {
            *error = message;
        }
        return TranslationTable();
    };
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(json, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        return fail(QStringLiteral("The table is not valid JSON: %1.").arg(parseError.errorString()));
    }
    if (!document.isArray()) {
        return fail(QStringLiteral("The table must be a JSON array of rows."));
    }
    TranslationTable table;
    QSet<QString> seen;
    const QJsonArray rows = document.array();
    // Messages count rows from 1: index 0 is reported as "Row 1".
    for (qsizetype index = 0; index < rows.size(); ++index) {
        const QString where = QStringLiteral("Row %1").arg(index + 1);
        if (!rows[index].isObject()) {
            return fail(where + QStringLiteral(" is not an object."));
        }
        const QJsonObject row = rows[index].toObject();
        // A missing key or a non-string key both read as empty here and are rejected alike.
        const QString key = row.value(kKeyField).toString();
        if (key.isEmpty()) {
            return fail(where + QStringLiteral(" has no key."));
        }
        if (seen.contains(key)) {
            return fail(where + QStringLiteral(" repeats the key %1.").arg(key));
        }
        // Every field is checked before any text of the row is stored, so a rejected row leaves no
        // partial entries.
        for (auto it = row.begin(); it != row.end(); ++it) {
            if (it.key() == kKeyField) {
                continue;
            }
            if (!languages().contains(it.key())) {
                return fail(where + QStringLiteral(" (%1) has the unknown language %2.").arg(key, it.key()));
            }
            if (!it.value().isString()) {
                return fail(where +
                            QStringLiteral(" (%1) has a %2 text that is not a string.").arg(key, it.key()));
            }
        }
        seen.insert(key);
        table.m_keys.append(key);
        // A language absent from a row adds nothing for it; if no row has a language, m_entries
        // holds no list for it and hasLanguage is false.
        for (const QString& language : languages()) {
            const QJsonValue value = row.value(language);
            if (value.isString()) {
                // The list keeps row order for the literal search; the hash serves key lookups.
                table.m_entries[language].append({key, value.toString()});
                table.m_texts[language].insert(key, value.toString());
            }
        }
    }
    return table;
}

const QList<TranslationTable::Entry>& TranslationTable::entries(const QString& language) const {
    // A static empty list lets a reference be returned for a language the table lacks.
    static const QList<Entry> none;
    const auto it = m_entries.constFind(language);
    return it == m_entries.constEnd() ? none : *it;
}

// Returns nullopt both for an unknown language and a missing key; a present empty string is
// returned as a value.
std::optional<QString> TranslationTable::text(const QString& language, const QString& key) const {
    const auto texts = m_texts.constFind(language);
    if (texts == m_texts.constEnd()) {
        return std::nullopt;
    }
    const auto it = texts->constFind(key);
    if (it == texts->constEnd()) {
        return std::nullopt;
    }
    return *it;
}

StringCatalog::StringCatalog(TranslationTable main, TranslationTable second)
    : m_tables{std::move(main), std::move(second)} {}

StringCatalog& StringCatalog::builtIn() {
    // Built on the first call only; every later call returns the same catalogue.
    static StringCatalog* catalog = [] {
        initTranslationResources();
        return new StringCatalog(loadBuiltInTable(QStringLiteral(":/l10n/strings/main.json")),
                                 loadBuiltInTable(QStringLiteral(":/l10n/strings/second.json")));
    }();
    return *catalog;
}

QString StringCatalog::text(const QString& language, const QString& key,
                            const QHash<QString, QString>& values) const {
    // Example: key "save" without a Korean text yields the English text, and without that the
    // string "save" itself. The English lookup runs on every call because value_or takes its
    // argument eagerly.
    const QString found =
        mainTable().text(language, key).value_or(mainTable().text(QStringLiteral("en"), key).value_or(key));
    // Without values the text is returned as it stands, slots included.
    if (values.isEmpty()) {
        return found;
    }
    // A slot name absent from values gives nullopt, so fillSlots leaves that "{name}" in place.
    return fillSlots(found, [&values](QStringView name) -> std::optional<QString> {
        const auto it = values.constFind(name.toString());
        if (it == values.constEnd()) {
            return std::nullopt;
        }
        return *it;
    });
}

QString StringCatalog::literal(const QString& language, const QString& text) {
    // An empty literal is returned without a lookup or a cache entry, so it is never matched to an
    // entry with an empty text.
    if (text.isEmpty()) {
        return text;
    }
    // The NUL keeps pairs apart that plain concatenation would merge, such as "e" + "nx" and "en"
    // + "x". Entries are never evicted: the cache grows by one per distinct pair.
    const QString cacheKey = language + QChar(u'\0') + text;
    const auto cached = m_cache.constFind(cacheKey);
    if (cached != m_cache.constEnd()) {
        return *cached;
    }
    const QString result = translate(language, text);
    m_cache.insert(cacheKey, result);
    return result;
}

QString StringCatalog::translate(const QString& language, const QString& text) {
    // Exact matches are tried first, so a literal equal to some entry text never reaches the
    // templates.
    buildExactIndex();
    const auto exact = m_exact.constFind(text);
    if (exact != m_exact.constEnd()) {
        // An exact match whose key lacks the target language returns the literal unchanged;
        // neither English nor the templates are tried.
        return m_tables[exact->table].text(language, exact->key).value_or(text);
    }
    // Templates are compiled only after an exact lookup has missed.
    buildTemplates();
    for (const Template& candidate : std::as_const(m_templates)) {
        const QRegularExpressionMatch match = candidate.pattern.match(text);
        if (!match.hasMatch()) {
            continue;
        }
        const std::optional<QString> target = m_tables[candidate.table].text(language, candidate.key);
        // The first matching template decides: if its key has no target text, later templates are
        // not tried.
        if (!target) {
            return text;
        }
        return fillSlots(*target, [&](QStringView name) -> std::optional<QString> {
            // Group 0 is the whole match, so slot number i is capture i + 1. A name used twice in
            // the source resolves to its first capture; target slots not in the source stay
            // literal.
            const qsizetype index = candidate.slotNames.indexOf(name.toString());
            if (index < 0) {
                return std::nullopt;
            }
            return match.captured(int(index) + 1);
        });
    }
    return text;
}

void StringCatalog::buildExactIndex() {
    if (m_exactBuilt) {
        return;
    }
    // Set before building, so later calls reuse the index.
    m_exactBuilt = true;
    for (int table = 0; table < int(m_tables.size()); ++table) {
        for (const QString& language : TranslationTable::languages()) {
            for (const TranslationTable::Entry& entry : m_tables[table].entries(language)) {
                // The first occurrence wins: the main table before the second, then language
                // order, then row order.
                if (!m_exact.contains(entry.text)) {
                    m_exact.insert(entry.text, {table, entry.key});
                }
            }
        }
    }
}

void StringCatalog::buildTemplates() {
    if (m_templatesBuilt) {
        return;
    }
    m_templatesBuilt = true;
    for (int table = 0; table < int(m_tables.size()); ++table) {
        for (const QString& language : TranslationTable::languages()) {
            for (const TranslationTable::Entry& entry : m_tables[table].entries(language)) {
                // Only texts with "{" become templates; one with "{" but no valid slot compiles to
                // a pattern matching just that exact text.
                if (!entry.text.contains(QLatin1Char('{'))) {
                    continue;
                }
                Template candidate{table, entry.key, {}, {}};
                QString pattern = QStringLiteral("^");
                // End of the previous slot; the literal text between slots is escaped so its
                // characters match only themselves.
                qsizetype last = 0;
                QRegularExpressionMatchIterator found = slotPattern().globalMatch(entry.text);
                while (found.hasNext()) {
                    const QRegularExpressionMatch slot = found.next();
                    // Adjacent slots add nothing between them. Example: "{a}{b}" against "xyz"
                    // gives a = "x" and b = "yz", since the first lazy group takes one character.
                    if (slot.capturedStart() > last) {
                        pattern +=
                            QRegularExpression::escape(entry.text.mid(last, slot.capturedStart() - last));
                    }
                    pattern += kSlotCapture;
                    candidate.slotNames.append(slot.captured(1));
                    last = slot.capturedEnd();
                }
                // The text after the last slot, or the whole text when none matched.
                pattern += QRegularExpression::escape(entry.text.mid(last));
                // "\z" is the very end; "$" would also accept a final line break.
                pattern += QStringLiteral("\\z");
                // Compiled with default options, so matching is case-sensitive.
                candidate.pattern = QRegularExpression(pattern);
                m_templates.append(std::move(candidate));
            }
        }
    }
}

}  // namespace pelmar
