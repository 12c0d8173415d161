// Every Korean or Japanese text in the program's sources outside the tables has a row in them, so
// that it reaches the screen in the user's language; the few that must stay as they are (names
// that are stored or matched, not shown) are listed below with their reasons.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QSet>
#include <QStringList>

#include "l10n/translation_tables.h"
#include "test_support/qt_application.h"

namespace pelmar {
namespace {

// An exemption. An empty `text` (first byte '\0') covers every literal of the file; `reason` is
// printed if the file disappears.
struct AllowedText {
    const char* file;  // relative to the source folder
    const char* text;  // empty: every text of the file
    const char* reason;
};

// Paths must equal `FoundText::file` exactly: relative to the source root, with forward slashes as
// QDir::relativeFilePath gives them.
const AllowedText kAllowed[] = {
    {"app/files/desktop_p2p_file_provider_uploads.cpp", "선택한 사진",
     "the album folder that phone backups are stored in; a stored name, never shown as a sentence"},
    {"app/settings/app_settings_screen.cpp", "한국어", "a language's own name, shown as itself in every interface language"},
    {"app/viewers/media_library_groups.cpp", "%1년", "the photo grid's date headers keep the Korean form in every language"},
    {"app/viewers/media_library_groups.cpp", "%1년 %2월", "the photo grid's date headers keep the Korean form in every language"},
    {"app/home/media_library_grid.cpp", "%1일", "the photo grid's date headers keep the Korean form in every language"},
};

// One literal as found, with the line of its first piece and its escapes already resolved.
struct FoundText {
    QString file;
    int line = 0;
    QString text;
};

// Covers Hangul syllables, Hangul Jamo, Hangul compatibility Jamo, hiragana and katakana; Han
// ideographs lie outside these ranges.
bool isKoreanOrJapanese(QChar c) {
    const char16_t u = c.unicode();
    return (u >= 0xAC00 && u <= 0xD7A3) || (u >= 0x1100 && u <= 0x11FF) || (u >= 0x3130 && u <= 0x318F) ||
           (u >= 0x3040 && u <= 0x30FF);
}

// The string literals of a C++ source with those that follow each other joined (as the compiler
// joins them), comments and character literals skipped. Raw strings are read up to their end.
QList<FoundText> literalsOf(const QString& file, const QString& source) {
    QList<FoundText> found;
    int line = 1;
    qsizetype i = 0;
    const qsizetype n = source.size();
    std::optional<FoundText> open;  // the literal being joined
    // `close` ends the current join. Any token other than whitespace, a comment or another literal
    // calls it, so only literals separated by blanks or comments are joined.
    const auto close = [&] {
        if (open) {
            found.append(*open);
            open.reset();
        }
    };
    while (i < n) {
        const QChar c = source[i];
        if (c == u'\n') {
            ++line;
            ++i;
            continue;
        }
        if (c.isSpace()) {
            ++i;
            continue;
        }
        if (c == u'/' && i + 1 < n && source[i + 1] == u'/') {
            while (i < n && source[i] != u'\n') {
                ++i;
            }
            continue;
        }
        // An unterminated block comment runs to the end of the source. The newlines inside are
        // counted so that later literals keep their true lines.
        if (c == u'/' && i + 1 < n && source[i + 1] == u'*') {
            const qsizetype end = source.indexOf(QStringLiteral("*/"), i + 2);
            const qsizetype stop = end < 0 ? n : end + 2;
            line += source.mid(i, stop - i).count(u'\n');
            i = stop;
            continue;
        }
        // A character literal ends any join. A backslash skips two characters so '\'' ends at the
        // right quote, and a newline stops a broken one.
        if (c == u'\'') {
            close();
            ++i;
            while (i < n && source[i] != u'\'' && source[i] != u'\n') {
                i += source[i] == u'\\' ? 2 : 1;
            }
            ++i;
            continue;
        }
        // Raw strings are skipped and never reported. For R"x(...)x" the delimiter becomes `)x"`,
        // and reading resumes just past it.
        if (c == u'R' && i + 1 < n && source[i + 1] == u'"') {
            close();
            const qsizetype parenthesis = source.indexOf(u'(', i + 2);
            const QString delimiter =
                QLatin1Char(')') + source.mid(i + 2, parenthesis - i - 2) + QLatin1Char('"');
            const qsizetype end = source.indexOf(delimiter, parenthesis);
            const qsizetype stop = end < 0 ? n : end + delimiter.size();
            line += source.mid(i, stop - i).count(u'\n');
            i = stop;
            continue;
        }
        // An escape keeps the escaped character, except \n, which becomes a newline; "셋째\"" yields
        // 셋째 followed by a quote.
        if (c == u'"') {
            QString text;
            ++i;
            while (i < n && source[i] != u'"' && source[i] != u'\n') {
                if (source[i] == u'\\' && i + 1 < n) {
                    text += source[i + 1] == u'n' ? QChar(u'\n') : source[i + 1];
                    i += 2;
                    continue;
                }
                text += source[i++];
            }
            ++i;
            if (open) {
                open->text += text;
            } else {
                open = FoundText{file, line, text};
            }
            continue;
        }
        // Any other character, such as a parenthesis, an identifier or a semicolon, ends the join.
        close();
        ++i;
    }
    close();
    return found;
}

// Gathers every text of every language from both tables. A source literal passes only when it
// equals one of them exactly.
QSet<QString> tableTexts() {
    QSet<QString> texts;
    const StringCatalog& catalog = StringCatalog::builtIn();
    for (const TranslationTable* table : {&catalog.mainTable(), &catalog.secondTable()}) {
        for (const QString& language : TranslationTable::languages()) {
            for (const TranslationTable::Entry& entry : table->entries(language)) {
                texts.insert(entry.text);
            }
        }
    }
    return texts;
}

bool allowed(const FoundText& found) {
    // A match needs the same relative path and either an empty exempted text or exactly the
    // literal.
    for (const AllowedText& allowedText : kAllowed) {
        if (found.file == QLatin1String(allowedText.file) &&
            (*allowedText.text == '\0' || found.text == QString::fromUtf8(allowedText.text))) {
            return true;
        }
    }
    return false;
}

// The Korean and Japanese literals of the sources that are neither in the tables nor allowed.
QList<FoundText> untranslated(const QString& sourceFolder, const QSet<QString>& tables) {
    QList<FoundText> missing;
    const QDir root(sourceFolder);
    // Only the app and host trees are scanned. The l10n folder and every tests folder are left
    // out, since their literals are table data or fixtures.
    for (const char* folder : {"app", "host"}) {
        QDirIterator files(root.filePath(QLatin1String(folder)), {QStringLiteral("*.cpp"), QStringLiteral("*.h")},
                           QDir::Files, QDirIterator::Subdirectories);
        while (files.hasNext()) {
            const QString path = files.next();
            const QString relative = root.relativeFilePath(path);
            if (relative.startsWith(QLatin1String("app/l10n/")) || relative.contains(QLatin1String("/tests/"))) {
                continue;
            }
            QFile file(path);
            // An unreadable file fails the test, yet the scan goes on with the other files.
            if (!file.open(QIODevice::ReadOnly)) {
                ADD_FAILURE() << "cannot read " << path.toStdString();
                continue;
            }
            for (const FoundText& found : literalsOf(relative, QString::fromUtf8(file.readAll()))) {
                // Only literals holding at least one Korean or Japanese character are checked;
                // "Sign in" never is.
                if (std::any_of(found.text.begin(), found.text.end(), isKoreanOrJapanese) &&
                    !tables.contains(found.text) && !allowed(found)) {
                    missing.append(found);
                }
            }
        }
    }
    return missing;
}

TEST(L10nSourceScan, TheLiteralReaderJoinsAdjacentLiteralsAndSkipsComments) {
    const QString source = QStringLiteral(
        "// \"주석\"\n"
        "const auto a = QStringLiteral(\"첫째 \"\n    \"둘째\");\n"
        "/* \"블록\" */ char c = '\"'; auto b = \"셋째\\\"\";\n"
        "auto r = R\"(원시 \"문자열\")\";\n");
    const QList<FoundText> found = literalsOf(QStringLiteral("x.cpp"), source);
    ASSERT_EQ(found.size(), 2);
    EXPECT_EQ(found[0].text, QStringLiteral("첫째 둘째"));
    EXPECT_EQ(found[0].line, 2);
    EXPECT_EQ(found[1].text, QStringLiteral("셋째\""));
    EXPECT_EQ(found[1].line, 4);
}

TEST(L10nSourceScan, EveryKoreanOrJapaneseTextOfTheSourcesHasARowOrAReason) {
    // The root of the sources. Without it there is nothing to scan, so the test skips rather than
    // fails.
    const QString sourceFolder = qEnvironmentVariable("PELMAR_SOURCE_DIR");
    if (sourceFolder.isEmpty()) {
        GTEST_SKIP() << "PELMAR_SOURCE_DIR is not set; the test runner sets it";
    }
    const QSet<QString> tables = tableTexts();
    // Empty tables would make every Korean or Japanese literal look untranslated and flood the
    // output.
    ASSERT_FALSE(tables.isEmpty());
    for (const FoundText& found : untranslated(sourceFolder, tables)) {
        ADD_FAILURE() << found.file.toStdString() << ":" << found.line << ": \"" << found.text.toStdString()
                      << "\" has no row in app/l10n/strings and reaches the screen untranslated";
    }
    // An exemption whose file is gone fails too, so the list cannot outlive the files it names.
    for (const AllowedText& allowedText : kAllowed) {
        EXPECT_TRUE(QFile::exists(QDir(sourceFolder).filePath(QLatin1String(allowedText.file))))
            << allowedText.file << " is allowed but gone: " << allowedText.reason;
    }
}

// A Korean label added without a row is found, with its file and line.
TEST(L10nSourceScan, ANewKoreanLabelWithoutARowIsFound) {
    const QString source = QStringLiteral("label->setText(QStringLiteral(\"새 단추\"));\n"
                                          "label->setText(QStringLiteral(\"다운로드\"));\n");
    QSet<QString> tables = tableTexts();
    QList<FoundText> missing;
    for (const FoundText& found : literalsOf(QStringLiteral("app/home/new_screen.cpp"), source)) {
        if (!tables.contains(found.text) && !allowed(found)) {
            missing.append(found);
        }
    }
    ASSERT_EQ(missing.size(), 1);
    EXPECT_EQ(missing[0].text, QStringLiteral("새 단추"));
    EXPECT_EQ(missing[0].line, 1);
}

}  // namespace
}  // namespace pelmar
