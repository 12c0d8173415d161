// Interface texts: the shipped tables, the key and literal lookups, the language choice and the
// text view that follows it.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCoroTask>
#include <QDir>
#include <QFile>
#include <QFontMetrics>
#include <QRegularExpression>
#include <QSet>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <cstdlib>
#include <memory>
#include <optional>

#include "l10n/app_locale_controller.h"
#include "l10n/app_strings.h"
#include "l10n/counted_text.h"
#include "l10n/l10n_text.h"
#include "l10n/translation_tables.h"
#include "test_runtime_folder.h"

// Readable failure messages.
void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

namespace pelmar {
namespace {

// Widgets need a QApplication, and only one may exist per process. It is made on first use and
// never deleted, and argc and argv are static because QApplication keeps referring to them.
void ensureApplication() {
    if (QCoreApplication::instance() == nullptr) {
        testing::TestRuntimeFolder::ensure();
        static int argc = 1;
        static char name[] = "l10n_test";
        static char* argv[] = {name, nullptr};
        new QApplication(argc, argv);
    }
}

// Sorted slot names of a text; "{total} / {count}" gives {count}, {total}. Translations that
// reorder their slots therefore still compare equal.
QStringList slotsOf(const QString& text) {
    static const QRegularExpression slot(QStringLiteral("\\{[A-Za-z0-9_]+\\}"));
    QStringList found;
    for (auto it = slot.globalMatch(text); it.hasNext();) {
        found.append(it.next().captured());
    }
    found.sort();
    return found;
}

// ---- The shipped tables ----

TEST(StringTablesTest, EveryKeyHasAllThreeLanguagesWithTheSameSlots) {
    const StringCatalog& catalog = StringCatalog::builtIn();
    const QRegularExpression lowerCamelCase(QStringLiteral("^[a-z][A-Za-z0-9]*$"));
    const QRegularExpression anySlot(QStringLiteral("\\{[A-Za-z0-9_]+\\}"));
    for (const TranslationTable* table : {&catalog.mainTable(), &catalog.secondTable()}) {
        ASSERT_FALSE(table->keys().isEmpty());
        for (const QString& language : TranslationTable::languages()) {
            QStringList keys;
            for (const TranslationTable::Entry& entry : table->entries(language)) {
                keys.append(entry.key);
            }
            // Same keys in the same order: the order decides which entry a literal matches.
            EXPECT_EQ(keys, table->keys()) << language.toStdString();
        }
        for (const QString& key : table->keys()) {
            // Keys are lowerCamelCase, such as filesCount; a key with a space or a leading capital
            // fails here.
            EXPECT_TRUE(lowerCamelCase.match(key).hasMatch()) << key.toStdString();
            const QString english = table->text(QStringLiteral("en"), key).value_or(QString());
            for (const QString& language : TranslationTable::languages()) {
                const QString text = table->text(language, key).value_or(QString());
                // A missing language reads as empty through value_or, so this check catches both a
                // missing text and a blank one.
                EXPECT_FALSE(text.trimmed().isEmpty()) << key.toStdString() << " " << language.toStdString();
                // Every language carries the English slots, in any order, so a value given for a
                // key fills it in every language.
                EXPECT_EQ(slotsOf(text), slotsOf(english))
                    << key.toStdString() << " " << language.toStdString();
                // A text made of nothing but slots would turn every literal into this key's text.
                EXPECT_FALSE(QString(text).remove(anySlot).trimmed().isEmpty())
                    << key.toStdString() << " " << language.toStdString();
            }
        }
    }
}

TEST(StringTablesTest, EachKeyStandsOnceAndTheTablesShareOnlyThreeKeys) {
    const StringCatalog& catalog = StringCatalog::builtIn();
    const QSet<QString> main(catalog.mainTable().keys().begin(), catalog.mainTable().keys().end());
    const QSet<QString> second(catalog.secondTable().keys().begin(), catalog.secondTable().keys().end());
    // A key listed twice would leave its second text unreachable.
    EXPECT_EQ(main.size(), catalog.mainTable().keys().size());
    EXPECT_EQ(second.size(), catalog.secondTable().keys().size());
    // Exactly these three keys stand in both tables. selectedDeviceOffline must read the same in
    // both, and remoteLibrary must read differently in each language.
    const QSet<QString> shared = QSet<QString>(main).intersect(second);
    EXPECT_EQ(shared,
              (QSet<QString>{QStringLiteral("remoteLibrary"), QStringLiteral("remoteLibraryDescription"),
                             QStringLiteral("selectedDeviceOffline")}));
    for (const QString& language : TranslationTable::languages()) {
        EXPECT_EQ(catalog.mainTable().text(language, QStringLiteral("selectedDeviceOffline")),
                  catalog.secondTable().text(language, QStringLiteral("selectedDeviceOffline")));
        EXPECT_NE(catalog.mainTable().text(language, QStringLiteral("remoteLibrary")),
                  catalog.secondTable().text(language, QStringLiteral("remoteLibrary")));
    }
}

// A row that carries another row's translation (a paste into the wrong row, a shifted column) shows
// one word for two actions, such as the file menu's "open" reading "Properties". Texts of different
// English meaning therefore stay apart in every language, but for the synonyms listed.
TEST(StringTablesTest, TextsOfDifferentMeaningStayApartInEveryLanguage) {
    const StringCatalog& catalog = StringCatalog::builtIn();
    // Pairs of keys whose texts may be the same word in some language.
    const QSet<QPair<QString, QString>> synonyms{
        {QStringLiteral("close"), QStringLiteral("dismiss")},
        {QStringLiteral("expiresAt"), QStringLiteral("expiry")},
        {QStringLiteral("shareRoleSubmissionOnly"), QStringLiteral("submissionOnly")},
        {QStringLiteral("literalMembers"), QStringLiteral("member")},
    };
    for (const TranslationTable* table : {&catalog.mainTable(), &catalog.secondTable()}) {
        for (const QString& language : TranslationTable::languages()) {
            // Maps each text to the first key that used it in this language; a later key with the
            // same text is checked against that one.
            QHash<QString, QString> keyOfText;
            for (const TranslationTable::Entry& entry : table->entries(language)) {
                const auto earlier = keyOfText.constFind(entry.text);
                if (earlier == keyOfText.constEnd()) {
                    keyOfText.insert(entry.text, entry.key);
                    continue;
                }
                const QString english = table->text(QStringLiteral("en"), entry.key).value_or(QString());
                // The same English text means the same meaning, so a shared translation is
                // expected there.
                if (english == table->text(QStringLiteral("en"), *earlier)) {
                    continue;
                }
                // A count's row for exactly one ("<key>One") reads as its plural row where the
                // language has no plural.
                const auto singularOf = [&](const QString& singular, const QString& other) {
                    return singular.endsWith(QLatin1String("One")) &&
                           table->text(QStringLiteral("en"), singular.chopped(3)) ==
                               table->text(QStringLiteral("en"), other);
                };
                if (singularOf(entry.key, *earlier) || singularOf(*earlier, entry.key)) {
                    continue;
                }
                // The pair is ordered with the smaller key first, so each synonym is listed once
                // whatever order the rows come in.
                const QPair<QString, QString> pair =
                    *earlier < entry.key ? qMakePair(*earlier, entry.key) : qMakePair(entry.key, *earlier);
                EXPECT_TRUE(synonyms.contains(pair))
                    << language.toStdString() << ": " << earlier->toStdString() << " and "
                    << entry.key.toStdString() << " both read " << entry.text.toStdString();
            }
        }
    }
}

// ---- Lookups over the shipped tables ----

struct LookupCase {
    // Becomes the test's name through the name generator below, so it may hold only letters,
    // digits and underscores.
    const char* name;
    QString language;
    bool literal;  // otherwise a key lookup
    QString input;
    QHash<QString, QString> values;
    QString expected;
};

// Prints just the name, so failure output names the case instead of dumping its fields.
void PrintTo(const LookupCase& c, std::ostream* out) {
    *out << c.name;
}

class AppStringsLookupTest : public ::testing::TestWithParam<LookupCase> {};

TEST_P(AppStringsLookupTest, GivesTheExpectedText) {
    const LookupCase& c = GetParam();
    const AppStrings strings(c.language);
    const QString result = c.literal ? strings.literal(c.input) : strings.text(c.input, c.values);
    EXPECT_EQ(result, c.expected);
    if (c.literal) {
        // The lookup runs a second time, and that call must give the same text as the first.
        EXPECT_EQ(strings.literal(c.input), c.expected) << "a cached result differs";
    }
}

// Keys fall back to English, then to the key itself, and a slot missing from `values` stays as
// written. Slots are filled once: a value "{count}" for moved stays literal. Literals match
// English, Korean or Japanese texts and templates; "Moved 2 of 5 item(s) to Trash." captures moved
// 2 and count 5, and the Korean text puts 5 first. A template must match the whole text, so a
// trailing newline leaves "12 files\n" unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cases, AppStringsLookupTest,
    ::testing::Values(
        LookupCase{"KeyOnlyInTheSecondTableIsTheKey", "en", false, "keyVersion", {}, "keyVersion"},
        // Neighbouring actions of the file menu, each with its own word.
        LookupCase{"OpenInKorean", "ko", false, "open", {}, QStringLiteral("열기")},
        LookupCase{"OpenInJapanese", "ja", false, "open", {}, QStringLiteral("開く")},
        LookupCase{"PropertiesInKorean", "ko", false, "properties", {}, QStringLiteral("속성")},
        LookupCase{"PropertiesInJapanese", "ja", false, "properties", {}, QStringLiteral("プロパティ")},
        LookupCase{
            "KoreanSlotFilled", "ko", false, "filesCount", {{"count", "3"}}, QStringLiteral("파일 3개")},
        LookupCase{"SharedKeyReadsTheMainTable", "en", false, "remoteLibrary", {}, "Remote library"},
        LookupCase{"UnknownLanguageFallsBackToEnglish", "fr", false, "login", {}, "Sign in"},
        LookupCase{"MissingKeyIsTheKey", "ko", false, "noSuchKey", {}, "noSuchKey"},
        LookupCase{"UnfilledSlotStays",
                   "en",
                   false,
                   "trashMovePartial",
                   {{"count", "3"}},
                   "Moved {moved} of 3 item(s) to Trash."},
        // A value is never filled in again, even when it looks like another slot.
        LookupCase{"ValueHoldingASlotNameIsKept",
                   "en",
                   false,
                   "trashMovePartial",
                   {{"moved", "{count}"}, {"count", "5"}},
                   "Moved {count} of 5 item(s) to Trash."},
        LookupCase{"EnglishLiteralInJapanese", "ja", true, "Sign in", {}, QStringLiteral("ログイン")},
        LookupCase{"KoreanLiteralInEnglish", "en", true, QStringLiteral("로그인"), {}, "Sign in"},
        LookupCase{"JapaneseLiteralEqualToItsText",
                   "ja",
                   true,
                   QStringLiteral("ログイン"),
                   {},
                   QStringLiteral("ログイン")},
        LookupCase{"SecondTableKoreanLiteral", "en", true, QStringLiteral("즐겨찾기"), {}, "Favorites"},
        LookupCase{"SecondTableTextOfASharedKey",
                   "ko",
                   true,
                   "Library on other devices",
                   {},
                   QStringLiteral("다른 기기의 라이브러리")},
        LookupCase{"EnglishTemplateInKorean", "ko", true, "12 files", {}, QStringLiteral("파일 12개")},
        LookupCase{"TemplateSlotsChangeOrder",
                   "ko",
                   true,
                   "Moved 2 of 5 item(s) to Trash.",
                   {},
                   QStringLiteral("5개 중 2개를 휴지통으로 이동했습니다.")},
        LookupCase{"KoreanTemplateInJapanese",
                   "ja",
                   true,
                   QStringLiteral("저장 완료: C:/Docs/a.txt"),
                   {},
                   QStringLiteral("保存完了: C:/Docs/a.txt")},
        LookupCase{"TemplateNeedsTheWholeText", "ko", true, "12 files\n", {}, "12 files\n"},
        LookupCase{
            "UnknownLiteralUnchanged", "ko", true, "Quarterly report.xlsx", {}, "Quarterly report.xlsx"},
        LookupCase{"UnknownLanguageLeavesLiteral",
                   "fr",
                   true,
                   QStringLiteral("로그인"),
                   {},
                   QStringLiteral("로그인")},
        LookupCase{"EmptyLiteral", "ko", true, "", {}, ""}),
    [](const ::testing::TestParamInfo<LookupCase>& info) { return std::string(info.param.name); });

// Counts agree with their number: one takes the row for one where the table has it.
TEST(CountedTextTest, OneTakesItsOwnRowAndOtherNumbersThePluralRow) {
    const struct {
        const char* language;
        const char* key;
        qint64 count;
        const char* expected;
    } cases[] = {
        {"en", "folderCount", 1, "1 folder"},  {"en", "folderCount", 0, "0 folders"},
        {"en", "folderCount", 2, "2 folders"}, {"en", "deviceCount", 1, "1 device"},
        {"en", "fileCount", 1234, "1,234 files"}, {"ko", "folderCount", 1, "폴더 1개"},
        {"ja", "deviceCount", 3, "3台の端末"},
        // A count without a row for one keeps its plural row.
        {"en", "trashItemsRestored", 1, "1 item(s) restored."},
    };
    // Numbers follow the language's QLocale, so 1234 in English reads "1,234". trashItemsRestored
    // has no row for one, so 1 keeps "item(s)", and 0 takes the plural row like 2.
    for (const auto& c : cases) {
        EXPECT_EQ(countedText(AppStrings(QString::fromLatin1(c.language)), QString::fromLatin1(c.key), c.count),
                  QString::fromUtf8(c.expected))
            << c.language << " " << c.key << " " << c.count;
    }
}

TEST(AppStringsTest, LanguageOfALocaleIsItsCurrentCode) {
    EXPECT_EQ(AppStrings::of(QLocale(QStringLiteral("ko_KR"))).language(), u"ko");
    EXPECT_EQ(AppStrings::of(QLocale(QStringLiteral("ja_JP"))).language(), u"ja");
    // "iw" is the withdrawn code of Hebrew.
    EXPECT_EQ(AppStrings::of(QLocale(QStringLiteral("iw_IL"))).language(), u"he");
    // He is not a supported language, yet a key lookup still answers in English.
    EXPECT_EQ(AppStrings::of(QLocale(QStringLiteral("iw_IL"))).text(QStringLiteral("login")), u"Sign in");
}

// ---- Search order, on small tables that make each rule visible ----

TranslationTable tableFrom(const char* json) {
    // A parse error fails the test at once, so every fixture table is known to be well formed
    // before use.
    QString error;
    TranslationTable table = TranslationTable::fromJson(QByteArray(json), &error);
    EXPECT_TRUE(error.isEmpty()) << error.toStdString();
    return table;
}

// Two small tables, given in the order main table then second table, make each search rule
// visible.
class LiteralSearchOrderTest : public ::testing::Test {
  protected:
    // "Beta" is the Korean text of an earlier row and the English text of a later one; "Close" is in
    // both tables; the second table has no Japanese.
    StringCatalog catalog{tableFrom(R"([
            {"key": "first", "en": "Alpha", "ko": "Beta", "ja": "Alpha-ja"},
            {"key": "second", "en": "Beta", "ko": "Beta-ko", "ja": "Beta-ja"},
            {"key": "close", "en": "Close", "ko": "Close-ko", "ja": "Close-ja"},
            {"key": "count", "en": "{count} of {total} done", "ko": "{total} / {count}", "ja": "{count}/{total}"},
            {"key": "wide", "en": "{what} done", "ko": "{what} wide-ko", "ja": "{what} wide-ja"}
        ])"),
                          tableFrom(R"([
            {"key": "close", "en": "Close", "ko": "Second-close-ko"},
            {"key": "only", "en": "Only second", "ko": "Only-ko"},
            {"key": "pair", "en": "Pair {a} {b}", "ko": "{b} {a} pair-ko"}
        ])")};
};

TEST_F(LiteralSearchOrderTest, EnglishTextsAreSearchedBeforeKoreanOnes) {
    // "Beta" is first's Korean text and second's English text. English is searched first, so the
    // row second wins and Japanese gives Beta-ja, not Alpha-ja.
    EXPECT_EQ(catalog.literal("ja", "Beta"), u"Beta-ja");
}

TEST_F(LiteralSearchOrderTest, MainTableIsSearchedBeforeTheSecond) {
    // "Close" stands in both tables and the main one gives Close-ko; "Only second" stands only in
    // the second table and is still found there.
    EXPECT_EQ(catalog.literal("ko", "Close"), u"Close-ko");
    EXPECT_EQ(catalog.literal("ko", "Only second"), u"Only-ko");
}

TEST_F(LiteralSearchOrderTest, LanguageMissingFromTheMatchedTableLeavesTheLiteral) {
    // The match falls in the second table, which has no Japanese column, so the literal comes back
    // as given, templates included.
    EXPECT_EQ(catalog.literal("ja", "Only second"), u"Only second");
    EXPECT_EQ(catalog.literal("ja", "Pair 1 2"), u"Pair 1 2");
}

TEST_F(LiteralSearchOrderTest, FirstMatchingTemplateWinsAndCarriesItsCaptures) {
    // Both main templates match "3 of 9 done"; the earlier row wins, and its slots move.
    EXPECT_EQ(catalog.literal("ko", "3 of 9 done"), u"9 / 3");
    // Korean "{total} / {count}" matches "9 / 3" with total 9 and count 3, so English reads "3 of
    // 9 done".
    EXPECT_EQ(catalog.literal("en", "9 / 3"), u"3 of 9 done");
    // The second table's template moves its captures too: a x, b y become "y x pair-ko".
    EXPECT_EQ(catalog.literal("ko", "Pair x y"), u"y x pair-ko");
    // Slot text is taken as it is, regular-expression characters included.
    EXPECT_EQ(catalog.literal("ja", "(a+)* done"), u"(a+)* wide-ja");
}

TEST_F(LiteralSearchOrderTest, TextUsesOnlyTheMainTable) {
    // `text` looks only in the main table, so the second table's "only" falls back to the key
    // itself.
    EXPECT_EQ(catalog.text("ko", "only"), u"only");
    EXPECT_EQ(catalog.text("ko", "close"), u"Close-ko");
}

TEST(TranslationTableTest, MalformedTablesAreRefusedWithTheReason) {
    const struct {
        const char* json;
        const char* reasonPart;
    } cases[] = {
        {"not json", "not valid JSON"},
        {R"({"key": "a", "en": "A"})", "array"},
        {R"(["a"])", "Row 1 is not an object"},
        {R"([{"en": "A"}])", "Row 1 has no key"},
        {R"([{"key": "a", "en": "A"}, {"key": "a", "en": "B"}])", "Row 2 repeats the key a"},
        {R"([{"key": "a", "en": "A", "kr": "B"}])", "unknown language kr"},
        {R"([{"key": "a", "en": 5}])", "not a string"},
    };
    // Each malformed input must give an empty table and an error that names the cause; rows are
    // counted from 1.
    for (const auto& c : cases) {
        QString error;
        const TranslationTable table = TranslationTable::fromJson(QByteArray(c.json), &error);
        EXPECT_TRUE(table.keys().isEmpty()) << c.json;
        EXPECT_TRUE(error.contains(QLatin1String(c.reasonPart))) << c.json << " -> " << error.toStdString();
    }
}

// ---- The language choice ----

class AppLocaleControllerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The controller and the views are QObjects that need an application object before any
        // test creates them.
        ensureApplication();
        ASSERT_TRUE(temp.isValid());
    }

    // A support folder that does not exist yet, two levels below the temporary folder.
    QString supportFolder() const { return temp.filePath(QStringLiteral("data/pelmar")); }
    QString preferencesPath() const {
        return QDir(supportFolder()).filePath(AppLocaleController::kPreferencesFileName);
    }

    // The controller gets a folder provider, and its asynchronous start is awaited with the given
    // system locale.
    std::unique_ptr<AppLocaleController> makeController(const QString& systemLocale) {
        const QString folder = supportFolder();
        auto controller = std::make_unique<AppLocaleController>([folder] { return folder; });
        QCoro::waitFor(controller->initialize(QLocale(systemLocale)));
        return controller;
    }

    void writePreferences(const QByteArray& content) {
        // The support folder is two levels down and does not exist yet, so both levels are made
        // first.
        ASSERT_TRUE(QDir().mkpath(supportFolder()));
        QFile file(preferencesPath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    }

    QByteArray readPreferences() const {
        QFile file(preferencesPath());
        // A missing or unreadable file reads as empty, which no saved content ever equals.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    QTemporaryDir temp;
};

TEST_F(AppLocaleControllerTest, StartsWithTheSystemLanguageUnlessAValidChoiceIsSaved) {
    const struct {
        const char* name;
        const char* system;
        std::optional<QByteArray> saved;
        const char* expected;
    } cases[] = {
        {"korean system", "ko_KR", std::nullopt, "ko"},
        {"japanese system", "ja_JP", std::nullopt, "ja"},
        {"french system", "fr_FR", std::nullopt, "en"},
        {"saved japanese", "ko_KR", QByteArray(R"({"language":"ja"})"), "ja"},
        {"saved french", "ko_KR", QByteArray(R"({"language":"fr"})"), "ko"},
        {"not json", "ja_JP", QByteArray("language=ko"), "ja"},
        {"not an object", "ja_JP", QByteArray(R"(["ko"])"), "ja"},
        {"language not a text", "ja_JP", QByteArray(R"({"language":7})"), "ja"},
        {"other keys ignored", "en_US", QByteArray(R"({"theme":"dark","language":"ko"})"), "ko"},
    };
    // The file is removed for each case, so no saved choice leaks into the next. Only en, ko and
    // ja are accepted: a saved "fr" or malformed content falls back to the system language, and a
    // French system to English.
    for (const auto& c : cases) {
        QFile::remove(preferencesPath());
        if (c.saved) {
            writePreferences(*c.saved);
        }
        const QString folder = supportFolder();
        AppLocaleController controller([folder] { return folder; });
        QSignalSpy changes(&controller, &AppLocaleController::localeChanged);
        QCoro::waitFor(controller.initialize(QLocale(QLatin1String(c.system))));
        EXPECT_EQ(controller.locale(), QLatin1String(c.expected)) << c.name;
        EXPECT_EQ(controller.preferencesFile(), std::optional<QString>(preferencesPath())) << c.name;
        // Starting up sets the language silently; initialize emits no localeChanged.
        EXPECT_EQ(changes.count(), 0) << c.name;
    }
}

TEST_F(AppLocaleControllerTest, ChangeTellsTheListenerThenTheViewsThenStoresTheChoice) {
    auto controller = makeController(QStringLiteral("en_US"));
    QSignalSpy changes(controller.get(), &AppLocaleController::localeChanged);
    QStringList heard;
    // While the listener runs, it checks that the views have not been told yet and that the locale
    // already reads the new code.
    controller->setLanguageListener([&](const QString& code) {
        heard.append(code);
        EXPECT_EQ(changes.count(), 0) << "the sync client hears of the change before the views";
        EXPECT_EQ(controller->locale(), code);
    });

    QCoro::waitFor(controller->setLanguage(QStringLiteral("ko")));

    EXPECT_EQ(controller->locale(), u"ko");
    EXPECT_EQ(heard, QStringList{QStringLiteral("ko")});
    ASSERT_EQ(changes.count(), 1);
    EXPECT_EQ(changes.at(0).at(0).toString(), u"ko");
    // Only the language is written, as compact JSON.
    EXPECT_EQ(readPreferences(), QByteArray(R"({"language":"ko"})"));
}

TEST_F(AppLocaleControllerTest, SameOrUnsupportedLanguageChangesNothing) {
    writePreferences(R"({"language":"ja","note":"kept"})");
    auto controller = makeController(QStringLiteral("en_US"));
    QSignalSpy changes(controller.get(), &AppLocaleController::localeChanged);
    int heard = 0;
    controller->setLanguageListener([&](const QString&) { ++heard; });

    // The current "ja", an unsupported "fr", an uppercase "JA" and an empty code all leave locale,
    // listener, signal and file untouched; the file keeps its "note".
    for (const char* code : {"ja", "fr", "JA", ""}) {
        QCoro::waitFor(controller->setLanguage(QLatin1String(code)));
        EXPECT_EQ(controller->locale(), u"ja") << code;
    }
    EXPECT_EQ(changes.count(), 0);
    EXPECT_EQ(heard, 0);
    EXPECT_EQ(readPreferences(), QByteArray(R"({"language":"ja","note":"kept"})"));
}

TEST_F(AppLocaleControllerTest, ChoiceReplacesTheFileAndHoldsAtTheNextStart) {
    writePreferences(R"({"language":"ko","theme":"dark"})");
    QCoro::waitFor(makeController(QStringLiteral("en_US"))->setLanguage(QStringLiteral("ja")));

    // Storing replaces the whole file, dropping the theme key. The next start then reads ja even
    // over a Korean system.
    EXPECT_EQ(readPreferences(), QByteArray(R"({"language":"ja"})"));
    EXPECT_EQ(makeController(QStringLiteral("ko_KR"))->locale(), u"ja");
}

// A write cut short before the new file takes the old one's place leaves the saved choice readable.
TEST_F(AppLocaleControllerTest, InterruptedWriteKeepsThePreviousChoice) {
    writePreferences(R"({"language":"ko"})");
    auto controller = makeController(QStringLiteral("en_US"));
    ::setenv("PELMAR_FAULT_BEFORE_RENAME", "fail:pelmar-preferences.json", 1);
    // The fault setting holds only around this call, so later tests write normally.
    QCoro::waitFor(controller->setLanguage(QStringLiteral("ja")));
    ::unsetenv("PELMAR_FAULT_BEFORE_RENAME");

    EXPECT_EQ(controller->locale(), u"ja") << "the change holds for this run";
    EXPECT_EQ(readPreferences(), QByteArray(R"({"language":"ko"})"));
    // The old file is unchanged and nothing else is left beside it, hidden files included.
    EXPECT_EQ(QDir(supportFolder()).entryList(QDir::Files | QDir::Hidden),
              QStringList{AppLocaleController::kPreferencesFileName});
}

TEST_F(AppLocaleControllerTest, UnwritableFolderKeepsTheChangeForThisRun) {
    // The support folder's parent is a file, so the folder cannot be created.
    QFile blocker(temp.filePath(QStringLiteral("data")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    auto controller = makeController(QStringLiteral("en_US"));
    QSignalSpy changes(controller.get(), &AppLocaleController::localeChanged);

    QCoro::waitFor(controller->setLanguage(QStringLiteral("ja")));

    EXPECT_EQ(controller->locale(), u"ja");
    EXPECT_EQ(changes.count(), 1);
    // The change still holds and signals once; only storing fails, and no file appears.
    EXPECT_FALSE(QFile::exists(preferencesPath()));
}

TEST_F(AppLocaleControllerTest, WithoutASupportFolderNothingIsStored) {
    // An empty folder means no preferences file: preferencesFile is empty and setLanguage writes
    // nothing.
    AppLocaleController controller([] { return QString(); });
    QCoro::waitFor(controller.initialize(QLocale(QStringLiteral("ko_KR"))));
    EXPECT_EQ(controller.locale(), u"ko");
    EXPECT_FALSE(controller.preferencesFile().has_value());

    QCoro::waitFor(controller.setLanguage(QStringLiteral("en")));
    EXPECT_EQ(controller.locale(), u"en");
    // Nothing at all was created under the temporary folder.
    EXPECT_TRUE(QDir(temp.path()).isEmpty());
}

// ---- The text view ----

class L10nTextTest : public ::testing::Test {
  protected:
    void SetUp() override { ensureApplication(); }
    // The process-wide controller has no preferences file until initialised, so nothing is written.
    void TearDown() override {
        QCoro::waitFor(AppLocaleController::instance().setLanguage(QStringLiteral("en")));
    }
};

TEST_F(L10nTextTest, ShowsItsTextInTheCurrentLanguageAndFollowsChanges) {
    L10nText known(QStringLiteral("Sign in"));
    L10nText unknown(QStringLiteral("Quarterly report.xlsx"));
    EXPECT_EQ(known.text(), u"Sign in");

    QCoro::waitFor(AppLocaleController::instance().setLanguage(QStringLiteral("ko")));
    EXPECT_EQ(known.text(), QStringLiteral("로그인"));
    EXPECT_EQ(AppStrings::current().language(), u"ko");

    QCoro::waitFor(AppLocaleController::instance().setLanguage(QStringLiteral("ja")));
    EXPECT_EQ(known.text(), QStringLiteral("ログイン"));
    // A text with no row stays as given in every language.
    EXPECT_EQ(unknown.text(), u"Quarterly report.xlsx");

    known.setSourceText(QStringLiteral("12 files"));
    // A new source text is translated at once in the current language; the English template "12
    // files" reads "12ファイル" in Japanese.
    EXPECT_EQ(known.text(), QStringLiteral("12ファイル"));
    EXPECT_EQ(known.sourceText(), u"12 files");
}

TEST_F(L10nTextTest, LineLimitCutsTheTextAfterThatManyLines) {
    const QString longText = QStringLiteral(
        "Photos and videos are copied one-way from the phone. Deleting an item on the phone does not "
        "delete its PC backup. This sentence only makes the text long enough to need many lines.");
    for (const L10nText::Overflow overflow : {L10nText::Overflow::Ellipsis, L10nText::Overflow::Clip}) {
        L10nText label(longText);
        label.setMaxLines(2);
        label.setOverflow(overflow);
        // At 160 pixels the long text needs more than two lines. processEvents then lets the
        // resize and show events reach refresh before the text is read.
        label.resize(160, 200);
        label.show();
        QCoreApplication::processEvents();

        const QStringList lines = label.text().split(QLatin1Char('\n'));
        ASSERT_EQ(lines.size(), 2) << label.text().toStdString();
        const QFontMetrics metrics(label.font());
        for (const QString& line : lines) {
            // Every kept line fits the width, and only Ellipsis ends its last line with U+2026.
            EXPECT_LE(metrics.horizontalAdvance(line), label.contentsRect().width()) << line.toStdString();
        }
        EXPECT_EQ(lines.last().endsWith(QChar(0x2026)), overflow == L10nText::Overflow::Ellipsis);

        label.setMaxLines(0);
        // Removing the limit shows the full text again, with no cut left over.
        EXPECT_EQ(label.text(), longText);
    }
}

}  // namespace
}  // namespace pelmar
