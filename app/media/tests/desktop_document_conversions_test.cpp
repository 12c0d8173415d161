// Document probes and conversions through the real file provider, media pipeline and sync core,
// with stand-in converter scripts (a real LibreOffice run is shown across devices in the e2e tests).
#include "media/desktop_document_conversions.h"
#include "files/desktop_p2p_file_provider.h"
#include "media/desktop_media_pipeline.h"
#include "peer/p2p_errors.h"
#include "bridge/sync_core_bridge.h"

#include "media/tests/p2p_error_code.h"
#include "process_groups.h"
#include "test_support/qt_application.h"
#include "test_support/task_outcome.h"

#include <gtest/gtest.h>

#include <QCoroTimer>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>
#include <QUrl>
#include <functional>
#include <vector>

#include <csignal>

using namespace pelmar;
using pelmar::testing::finishTask;
using namespace std::chrono_literals;

namespace {

using media_testing::codeOf;

// Creates any missing parent folders first. A failed ASSERT here returns from this helper only,
// not from the test that called it.
void writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// A stand-in converter: answers "--version", notes how it was started (arguments, process group,
// priority) in "<script>.log", then does `body` with $OUT (the output folder) and $SRC (the source).
QString converterScript(const QString& folder, const QString& name, const QByteArray& body) {
    // The loop logs each argument, takes the one after --outdir as OUT and leaves the last one in
    // SRC. Fields 5 and 19 of /proc/<pid>/stat are the process group and the nice value, which set
    // -- places in $1 and $2. The file is made executable for its owner only.
    const QString path = folder + "/" + name;
    writeFile(path,
              "#!/bin/sh\n"
              "if [ \"$1\" = \"--version\" ]; then echo 'Converter 1.0'; exit 0; fi\n"
              "prev=\n"
              "for a in \"$@\"; do\n"
              "  echo \"arg:$a\" >> \"$0.log\"\n"
              "  if [ \"$prev\" = --outdir ]; then OUT=$a; fi\n"
              "  prev=$a; SRC=$a\n"
              "done\n"
              "set -- $(cut -d' ' -f5,19 /proc/$$/stat)\n"
              "echo \"self:$$ group:$1 nice:$2\" >> \"$0.log\"\n" +
                  body + "\n");
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

// Whether the process runs (a zombie does not).
bool alive(const QString& pid) {
    // In /proc stat the state letter follows the closing parenthesis of the command name, so ") Z
    // " marks a zombie. An empty pid counts as not alive.
    QFile stat("/proc/" + pid + "/stat");
    return !pid.isEmpty() && stat.open(QIODevice::ReadOnly) && !stat.readAll().contains(") Z ");
}

// How many converters run for a folder: the process groups (one per conversion) of the processes
// whose command line mentions it.
int processesMentioning(const QString& text) {
    return static_cast<int>(pelmar::testing::processGroupsMentioning(text.toUtf8()).size());
}

// Killed processes take a moment to go: waits until `done` holds, at most 10 s.
bool eventually(const std::function<bool()>& done) {
    // Polls every 20 ms and gives up after 10 s, returning false.
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > 10'000) {
            return false;
        }
        QThread::msleep(20);
    }
    return true;
}

class DocumentConversionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A blank in the path: the profile must reach LibreOffice as a percent-encoded file address.
        support = temp.path() + "/support folder";
        QDir().mkpath(support);
        // The bridge finds its programs through the PELMAR_BIN_DIR environment variable.
        bridge = std::make_shared<SyncCoreBridge>(
            SyncCoreBridge::create(support, QString::fromLocal8Bit(qgetenv("PELMAR_BIN_DIR"))));
        rootFolder = temp.path() + "/R";
        QDir().mkpath(rootFolder);
        for (const QString name : {"report.docx", "notes.odt", "slides.pptx", "memo.rtf", "letter.pages"}) {
            writeFile(rootFolder + "/" + name, "content of " + name.toUtf8());
        }
        writeFile(rootFolder + "/report.PDF", "%PDF-1.4 a small document\n%%EOF\n");
        // The CSV is made larger than 600,000 bytes, so its text preview, limited to 524,288
        // bytes, is a cut of the file.
        QByteArray csv;
        while (csv.size() < 600'000) {
            csv += "name,amount,when\nCoffee,3.5,2023-07-14\n";
        }
        writeFile(rootFolder + "/notes.csv", csv);
        root = bridge->registerRoot(rootFolder).id;
        // The resolver reads provider at call time, so it may be created before provider is
        // assigned below.
        media = std::make_shared<DesktopMediaPipeline>(
            support, [this](const QString& rootId, const QString& path) {
                return provider->resolveDownload(QJsonObject{{"rootId", rootId}, {"path", path}});
            });
        media->documents().useSyncCore(bridge);
        provider = std::make_shared<DesktopP2pFileProvider>(
            bridge, "windows-pc", [] { return std::nullopt; }, []() -> QCoro::Task<> { co_return; }, media);
        // The default converter writes a small PDF named after its source into the output folder.
        writer = converterScript(temp.path(), "writer.sh", "echo \"%PDF-1.4 from $SRC\" > \"$OUT/out.pdf\"");
    }

    DesktopDocumentConversions& documents() { return media->documents(); }

    // Writes the media tools file that the serving side reads. An empty script disables
    // LibreOffice with an empty path. The default cache limit is 1,073,741,824 bytes (1 GiB).
    // Calling it between requests changes what the next request sees.
    void useConverter(const QString& script, qint64 maxConversions = 1, qint64 cacheBytes = 1'073'741'824) {
        writeFile(support + "/media-tools.json",
                  QJsonDocument(QJsonObject{{"libreOfficeEnabled", !script.isEmpty()},
                                            {"libreOfficePath", script},
                                            {"maxDocumentConversions", maxConversions},
                                            {"documentCacheBytes", cacheBytes}})
                      .toJson());
    }

    // file_version is the file's current hash from the bridge, so requests built this way name the
    // version on disk. The underscore keys carry the peer's device and connection.
    QJsonObject args(const QString& file, const QString& session, const QString& peer = "windows-a",
                     const QString& connection = "connection-a") {
        return {{"root_id", root},
                {"file_id", file},
                {"file_version", bridge->resolveRemoteFile(root, file).hash},
                {"session_id", session},
                {"_peer_device_id", peer},
                {"_peer_connection_id", connection}};
    }
    QJsonObject job(const QString& file, const QString& jobId, const QString& session = "doc-1",
                    const QString& peer = "windows-a", const QString& connection = "connection-a") {
        QJsonObject arguments = args(file, session, peer, connection);
        arguments["job_id"] = jobId;
        return arguments;
    }
    // Drives the request's task to its end and returns its result or its error.
    pelmar::testing::TaskOutcome<QJsonObject> request(const QString& operation,
                                                      const QJsonObject& arguments) {
        return finishTask(provider->handleRequest(operation, arguments));
    }
    QJsonObject status(const QString& jobId, const QString& peer = "windows-a") {
        return request("DOCUMENT_CONVERSION_STATUS", {{"job_id", jobId}, {"_peer_device_id", peer}}).get();
    }
    // Polls the job's status until it leaves "converting".
    QJsonObject finished(const QString& jobId) {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 20'000) {
            const QJsonObject now = status(jobId);
            if (now["state"] != "converting" && now["state"] != "queued") {
                return now;
            }
            finishTask(QCoro::sleepFor(50ms));
        }
        return status(jobId);
    }
    // Queries the index database in the support folder through the sqlite3 command-line program
    // and returns its trimmed output.
    QString sql(const QString& query) {
        QProcess sqlite;
        sqlite.start("sqlite3", {support + "/pelmar-index.sqlite3", query});
        sqlite.waitForFinished(10'000);
        return QString::fromUtf8(sqlite.readAllStandardOutput()).trimmed();
    }
    // Waits until the script's log holds `count` lines starting with `prefix`.
    void waitForLog(const QString& script, const QString& prefix, int count) {
        // Gives up after 10 s without failing; the caller's later checks decide.
        QElapsedTimer clock;
        clock.start();
        while (logOf(script).filter(QRegularExpression("^" + prefix)).size() < count &&
               clock.elapsed() < 10'000) {
            finishTask(QCoro::sleepFor(20ms));
        }
    }
    // A missing log gives an empty list.
    QStringList logOf(const QString& script) {
        QFile log(script + ".log");
        log.open(QIODevice::ReadOnly);
        return QString::fromUtf8(log.readAll()).split('\n', Qt::SkipEmptyParts);
    }

    QTemporaryDir temp;
    QString support;
    QString rootFolder;
    std::shared_ptr<SyncCoreBridge> bridge;
    QString root;
    std::shared_ptr<DesktopMediaPipeline> media;
    std::shared_ptr<DesktopP2pFileProvider> provider;
    QString writer;
};

}  // namespace

TEST_F(DocumentConversionTest, ProbeTellsHowEachDocumentCanBePreviewed) {
    useConverter({});
    // A PDF is previewed as it is: kind and format pdf, printable, with no text preview.
    const QJsonObject pdf = request("DOCUMENT_PROBE_REQUEST", args("report.PDF", "doc-pdf")).get();
    EXPECT_EQ(pdf["kind"], "pdf");
    EXPECT_EQ(pdf["format"], "pdf");
    EXPECT_EQ(pdf["size"].toInteger(), QFileInfo(rootFolder + "/report.PDF").size());
    EXPECT_EQ(pdf["previewSupported"], true);
    EXPECT_EQ(pdf["canPrint"], true);
    EXPECT_FALSE(pdf.contains("textPreview"));
    // The session reads the PDF itself, for the connection that opened it only.
    const QJsonObject range{{"session_id", "doc-pdf"}, {"root_id", root}, {"file_id", "report.PDF"}};
    EXPECT_EQ(provider->resolveMediaRange(range, "connection-a").path, rootFolder + "/report.PDF");
    EXPECT_THROW(provider->resolveMediaRange(range, "connection-c"), P2pException);

    // The peer asks to be allowed to print, yet a text preview comes back with canPrint false. No
    // media session is opened for it.
    QJsonObject csvArguments = args("notes.csv", "doc-csv");
    csvArguments["can_print"] = true;
    csvArguments["can_download"] = false;
    const QJsonObject csv = request("DOCUMENT_PROBE_REQUEST", csvArguments).get();
    EXPECT_EQ(csv["kind"], "text");
    EXPECT_EQ(csv["canPrint"], false);
    EXPECT_EQ(csv["canDownload"], false);
    QFile csvFile(rootFolder + "/notes.csv");
    csvFile.open(QIODevice::ReadOnly);
    EXPECT_EQ(csv["textPreview"].toString().toUtf8(), csvFile.read(524'288));
    EXPECT_FALSE(provider->mediaSession("doc-csv"));

    // With a converter, letter.pages stays unsupported, report.docx becomes supported, and
    // notes.csv turns from text into converted_pdf. Without one, report.docx reports that
    // conversion is not enabled. Before conversion the size is always 0.
    const struct {
        const char* file;
        bool converter;
        bool supported;
        const char* reason;
    } converted[] = {
        {"letter.pages", false, false, "This document format is not supported for preview."},
        {"letter.pages", true, false, "This document format is not supported for preview."},
        {"report.docx", false, false, "LibreOffice preview conversion is not enabled on the source device."},
        {"report.docx", true, true, nullptr},
        {"notes.csv", true, true, nullptr},
    };
    for (const auto& c : converted) {
        SCOPED_TRACE(std::string(c.file) + (c.converter ? " with" : " without") + " a converter");
        useConverter(c.converter ? writer : QString());
        const QJsonObject probe = request("DOCUMENT_PROBE_REQUEST", args(c.file, "doc-x")).get();
        EXPECT_EQ(probe["kind"], "converted_pdf");
        EXPECT_EQ(probe["size"].toInteger(), 0);
        EXPECT_EQ(probe["previewSupported"].toBool(), c.supported);
        EXPECT_EQ(probe["converterAvailable"].toBool(), c.converter);
        EXPECT_EQ(probe["failureReason"].toString(), QString(c.reason ? c.reason : ""));
    }

    QString message;
    QJsonObject stale = args("report.PDF", "doc-pdf");
    stale["file_version"] = "0000";
    EXPECT_EQ(codeOf(request("DOCUMENT_PROBE_REQUEST", stale).error, &message), "file_version_changed");
    EXPECT_EQ(message, "The document changed while it was being opened.");
    // A 160-character session id is accepted. 161 characters, a slash or an empty id are refused.
    EXPECT_FALSE(
        codeOf(request("DOCUMENT_PROBE_REQUEST", args("report.PDF", QString(160, 'a'))).error).size());
    for (const QString& bad : {QString(161, 'a'), QString("a/b"), QString()}) {
        EXPECT_EQ(codeOf(request("DOCUMENT_PROBE_REQUEST", args("report.PDF", bad)).error, &message),
                  "invalid_document_identifier");
        EXPECT_EQ(message, "session_id must be a bounded protocol identifier.");
    }
}

TEST_F(DocumentConversionTest, ConversionBecomesAPdfReadInRangesAndRecordedInTheSyncCore) {
    useConverter(writer);
    // A job that an earlier run left converting is marked interrupted by the first start.
    bridge->recordDocumentConversionJob({.jobId = "old",
                                         .fileId = "x.docx",
                                         .fileVersion = "h",
                                         .sourceFormat = "docx",
                                         .jobStatus = "converting"});
    const QJsonObject started = request("DOCUMENT_CONVERT_START", job("report.docx", "job-1")).get();
    // A fresh job answers converting at progress 0.1.
    EXPECT_EQ(started, (QJsonObject{{"jobId", "job-1"}, {"state", "converting"}, {"progress", 0.1}}));
    EXPECT_EQ(sql("SELECT status FROM document_conversion_jobs WHERE id = 'old'"), "interrupted");

    const QJsonObject ready = finished("job-1");
    EXPECT_EQ(ready["state"], "ready");
    EXPECT_EQ(ready["progress"].toDouble(), 1.0);
    EXPECT_EQ(ready["error"], QJsonValue());
    const QString pdf = documents().jobFolder("windows-a", "job-1") + "/output/out.pdf";
    EXPECT_EQ(ready["size"].toInteger(), QFileInfo(pdf).size());
    // The PDF is the session's file for the connection that started the job, under the source's version.
    const QJsonObject range{{"session_id", "doc-1"}, {"root_id", root}, {"file_id", "report.docx"}};
    const SyncCoreResolvedFile served = provider->resolveMediaRange(range, "connection-a");
    EXPECT_EQ(served.path, pdf);
    // The PDF is served under the hash of the source document, not under its own.
    EXPECT_EQ(served.hash, bridge->resolveRemoteFile(root, "report.docx").hash);
    EXPECT_THROW(provider->resolveMediaRange(range, "connection-c"), P2pException);

    EXPECT_EQ(sql("SELECT status || ' ' || progress FROM document_conversion_jobs WHERE id = 'job-1'"),
              "ready 1.0");
    EXPECT_EQ(sql("SELECT local_path FROM document_cache_entries WHERE cache_key = 'doc-1'"), pdf);

    // How the converter was started: the profile as a file address ending in "/", the output folder
    // and the source; in a process group of its own, below normal priority.
    const QStringList log = logOf(writer);
    const QString profile = QUrl::fromLocalFile(documents().jobFolder("windows-a", "job-1") + "/profile")
                                .toString(QUrl::FullyEncoded);
    EXPECT_TRUE(profile.contains("support%20folder"));
    // The first ten arguments are fixed options and the output folder; the eleventh is the source
    // path.
    EXPECT_EQ(
        log.mid(0, 10),
        (QStringList{"arg:-env:UserInstallation=" + profile + "/", "arg:--headless", "arg:--invisible",
                     "arg:--nologo", "arg:--nodefault", "arg:--norestore", "arg:--convert-to", "arg:pdf",
                     "arg:--outdir", "arg:" + documents().jobFolder("windows-a", "job-1") + "/output"}));
    EXPECT_EQ(log.value(10), "arg:" + rootFolder + "/report.docx");
    const QStringList self = log.value(11).split(' ');
    ASSERT_EQ(self.size(), 3);
    // mid(5) drops "self:" and mid(6) drops "group:". Equal numbers mean the converter leads its
    // own process group.
    EXPECT_EQ(self[0].mid(5), self[1].mid(6));  // its own group
    EXPECT_EQ(self[2], "nice:10");

    // Another peer knows no such job; its cancel changes nothing.
    EXPECT_EQ(
        codeOf(request("DOCUMENT_CONVERSION_STATUS", {{"job_id", "job-1"}, {"_peer_device_id", "windows-c"}})
                   .error),
        "document_job_missing");
    EXPECT_EQ(
        request("DOCUMENT_CONVERSION_CANCEL", {{"job_id", "job-1"}, {"_peer_device_id", "windows-c"}}).get(),
        (QJsonObject{{"cancelled", true}}));
    EXPECT_EQ(status("job-1")["state"], "ready");

    // Closing the session forgets the job and its preview.
    provider->closePeerMediaSession("doc-1", "connection-a", "windows-a");
    EXPECT_EQ(
        codeOf(request("DOCUMENT_CONVERSION_STATUS", {{"job_id", "job-1"}, {"_peer_device_id", "windows-a"}})
                   .error),
        "document_job_missing");
    EXPECT_FALSE(QDir(documents().jobFolder("windows-a", "job-1")).exists());
    EXPECT_FALSE(provider->mediaSession("doc-1"));
}

TEST_F(DocumentConversionTest, ConverterFailuresBecomeTheJobsError) {
    const struct {
        const char* name;
        QByteArray body;
        qint64 cacheBytes;
        const char* code;
        QString error;
    } cases[] = {
        {"no PDF", "echo 'source could not be loaded' >&2", 1'073'741'824, "document_conversion_failed",
         "LibreOffice conversion failed (0): source could not be loaded\n"},
        {"exit 3", "echo 'broken' >&2; exit 3", 1'073'741'824, "document_conversion_failed",
         "LibreOffice conversion failed (3): broken\n"},
        {"two PDFs", "echo a > \"$OUT/a.pdf\"; echo b > \"$OUT/b.pdf\"", 1'073'741'824,
         "document_conversion_failed", "LibreOffice conversion failed (0): "},
        {"too large", "head -c 5000 /dev/zero > \"$OUT/out.pdf\"", 4000, "document_preview_too_large",
         "The converted preview exceeds the configured document cache limit."},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString jobId = QString("job-%1").arg(++n);
        // Each case gets its own script and job id, so logs and records do not mix.
        useConverter(converterScript(temp.path(), QString("c%1.sh").arg(n), c.body), 1, c.cacheBytes);
        ASSERT_EQ(request("DOCUMENT_CONVERT_START", job("report.docx", jobId)).get()["state"], "converting");
        const QJsonObject failed = finished(jobId);
        EXPECT_EQ(failed["state"], "failed");
        EXPECT_EQ(failed["error"].toString(), c.error);
        EXPECT_EQ(failed["size"], QJsonValue());
        EXPECT_EQ(sql("SELECT status FROM document_conversion_jobs WHERE id = '" + jobId + "'"), "failed");
        EXPECT_EQ(sql("SELECT error_code FROM document_conversion_errors WHERE job_id = '" + jobId + "'"),
                  c.code);
        EXPECT_FALSE(provider->mediaSession("doc-1"));
    }

    // A converter that hangs is stopped at the limit with everything it started.
    const QString hung =
        converterScript(temp.path(), "hung.sh", "sleep 600 & echo \"child:$! $OUT\" >> \"$0.log\"; wait");
    useConverter(hung);
    // Long enough for the script to start its child on a loaded machine, where a shell alone can take
    // most of a second to start; the child is then seen before the limit strikes.
    documents().setConversionLimit(4s);
    ASSERT_TRUE(request("DOCUMENT_CONVERT_START", job("report.docx", "job-hung")).error == nullptr);
    ASSERT_TRUE(eventually([&] { return !logOf(hung).filter("child:").isEmpty(); }));
    const QJsonObject stopped = finished("job-hung");
    EXPECT_EQ(stopped["state"], "failed");
    // A run stopped at the time limit reports exit code -1 with no error text.
    EXPECT_EQ(stopped["error"], "LibreOffice conversion failed (-1): ");
    EXPECT_TRUE(
        eventually([&] { return processesMentioning(documents().jobFolder("windows-a", "job-hung")) == 0; }));
    // mid(6) drops "child:", and the first space-separated word is the child's pid.
    const QString child = logOf(hung).filter("child:").value(0).mid(6).section(' ', 0, 0);
    ASSERT_FALSE(child.isEmpty());
    EXPECT_TRUE(eventually([&] { return !alive(child); }));
}

TEST_F(DocumentConversionTest, StartsAreCheckedAndOverlappingStartsShareTheConverterLimit) {
    QString message;
    useConverter({});
    // The checks run in order: converter enabled, format convertible (a PDF is not), ids bounded,
    // and version unchanged. A session id with a space is refused. The stale-version message
    // differs from the probe's.
    EXPECT_EQ(codeOf(request("DOCUMENT_CONVERT_START", job("report.docx", "j")).error, &message),
              "document_converter_unavailable");
    EXPECT_EQ(message, "LibreOffice conversion is not enabled on the source device.");
    useConverter(writer);
    EXPECT_EQ(codeOf(request("DOCUMENT_CONVERT_START", job("letter.pages", "j")).error, &message),
              "document_preview_unsupported");
    EXPECT_EQ(message, "This document format is not supported for preview.");
    EXPECT_EQ(codeOf(request("DOCUMENT_CONVERT_START", job("report.PDF", "j")).error),
              "document_preview_unsupported");
    EXPECT_EQ(
        codeOf(request("DOCUMENT_CONVERT_START", job("report.docx", QString(161, 'j'))).error, &message),
        "invalid_document_identifier");
    EXPECT_EQ(message, "job_id must be a bounded protocol identifier.");
    EXPECT_EQ(codeOf(request("DOCUMENT_CONVERT_START", job("report.docx", "j", "a b")).error, &message),
              "invalid_document_identifier");
    EXPECT_EQ(message, "session_id must be a bounded protocol identifier.");
    QJsonObject stale = job("report.docx", "j");
    stale["file_version"] = "0000";
    EXPECT_EQ(codeOf(request("DOCUMENT_CONVERT_START", stale).error, &message), "file_version_changed");
    EXPECT_EQ(message, "The document changed before conversion started.");

    // Three starts at once with room for one: the first holds the slot through its waits.
    const QString slow = converterScript(temp.path(), "slow.sh", "sleep 1; echo pdf > \"$OUT/out.pdf\"");
    useConverter(slow, 1);
    // All three tasks are created before any is finished, so they overlap and only the first gets
    // the single slot.
    std::vector<QCoro::Task<QJsonObject>> starts;
    for (const QString file : {"report.docx", "notes.odt", "slides.pptx"}) {
        starts.push_back(
            provider->handleRequest("DOCUMENT_CONVERT_START", job(file, "overlap-" + file, "s-" + file)));
    }
    QStringList outcomes;
    for (auto& start : starts) {
        const auto outcome = finishTask(std::move(start));
        outcomes.append(outcome.error ? codeOf(outcome.error, &message) : outcome.get()["state"].toString());
    }
    EXPECT_EQ(outcomes, (QStringList{"converting", "document_converter_busy", "document_converter_busy"}));
    EXPECT_EQ(message, "The source device is already converting the maximum number of documents.");
    EXPECT_EQ(finished("overlap-report.docx")["state"], "ready");
    // Once it is done a new start passes.
    ASSERT_EQ(request("DOCUMENT_CONVERT_START", job("memo.rtf", "after")).get()["state"], "converting");
    EXPECT_EQ(finished("after")["state"], "ready");

    // The same job started again ends its first run: one converter works in its folder.
    const QString hung = converterScript(temp.path(), "hung.sh", "sleep 600 & wait");
    // The limit is raised to 2, so the second start of "twice" could have run alongside the first.
    // Exactly one converter in its folder shows that the restart ended the first run.
    useConverter(hung, 2);
    ASSERT_EQ(request("DOCUMENT_CONVERT_START", job("report.docx", "twice")).get()["state"], "converting");
    ASSERT_EQ(request("DOCUMENT_CONVERT_START", job("report.docx", "twice")).get()["state"], "converting");
    EXPECT_TRUE(
        eventually([&] { return processesMentioning(documents().jobFolder("windows-a", "twice")) == 1; }));
    EXPECT_EQ(documents().activeConversions(), 1);
    // Another peer's job of the same id is its own.
    ASSERT_EQ(
        request("DOCUMENT_CONVERT_START", job("report.docx", "twice", "doc-c", "windows-c", "connection-c"))
            .get()["state"],
        "converting");
    EXPECT_EQ(processesMentioning(documents().jobFolder("windows-a", "twice")), 1);
    EXPECT_EQ(processesMentioning(documents().jobFolder("windows-c", "twice")), 1);
    EXPECT_EQ(codeOf(request("DOCUMENT_CONVERT_START", job("notes.odt", "third")).error),
              "document_converter_busy");
}

TEST_F(DocumentConversionTest, CancelAndSessionCloseStopTheConverterAndRemoveItsFolder) {
    const QString hung =
        converterScript(temp.path(), "hung.sh", "sleep 600 & echo \"child:$! $OUT\" >> \"$0.log\"; wait");
    // A limit of 2 lets both jobs run at once, each with its own sleeping child.
    useConverter(hung, 2);
    ASSERT_EQ(request("DOCUMENT_CONVERT_START", job("report.docx", "cancelled")).get()["state"],
              "converting");
    ASSERT_EQ(request("DOCUMENT_CONVERT_START", job("notes.odt", "closed", "doc-2")).get()["state"],
              "converting");
    const QString cancelledFolder = documents().jobFolder("windows-a", "cancelled");
    const QString closedFolder = documents().jobFolder("windows-a", "closed");
    waitForLog(hung, "child:", 2);
    // Both scripts note their child; this one is the cancelled job's.
    const QString child =
        logOf(hung)
            .filter(QRegularExpression("^child:.* " + QRegularExpression::escape(cancelledFolder)))
            .value(0)
            .mid(6)
            .section(' ', 0, 0);
    ASSERT_FALSE(child.isEmpty());
    EXPECT_EQ(processesMentioning(cancelledFolder), 1);
    EXPECT_TRUE(alive(child));
    EXPECT_EQ(
        request("DOCUMENT_CONVERSION_CANCEL", {{"job_id", "cancelled"}, {"_peer_device_id", "windows-a"}})
            .get(),
        (QJsonObject{{"cancelled", true}}));
    EXPECT_EQ(status("cancelled")["state"], "cancelled");
    EXPECT_TRUE(eventually([&] { return processesMentioning(cancelledFolder) == 0; }));
    EXPECT_TRUE(eventually([&] { return !alive(child); }));  // the launcher's child goes with it
    EXPECT_FALSE(QDir(cancelledFolder).exists());
    EXPECT_EQ(sql("SELECT status FROM document_conversion_jobs WHERE id = 'cancelled'"), "cancelled");
    // The run notices the cancel and records nothing more.
    finishTask(QCoro::sleepFor(300ms));
    EXPECT_EQ(status("cancelled")["state"], "cancelled");
    EXPECT_EQ(sql("SELECT status FROM document_conversion_jobs WHERE id = 'cancelled'"), "cancelled");
    // Cancelling an unknown job id also answers cancelled.
    EXPECT_EQ(request("DOCUMENT_CONVERSION_CANCEL", {{"job_id", "unknown"}, {"_peer_device_id", "windows-a"}})
                  .get(),
              (QJsonObject{{"cancelled", true}}));

    // A connection that ends closes its sessions: the conversion stops and the job is gone.
    provider->closeMediaSession("doc-2");
    EXPECT_TRUE(eventually([&] { return processesMentioning(closedFolder) == 0; }));
    EXPECT_FALSE(QDir(closedFolder).exists());
    EXPECT_EQ(
        codeOf(request("DOCUMENT_CONVERSION_STATUS", {{"job_id", "closed"}, {"_peer_device_id", "windows-a"}})
                   .error),
        "document_job_missing");
    // The interrupted run records the job as failed (it was not cancelled).
    QElapsedTimer clock;
    clock.start();
    while (sql("SELECT status FROM document_conversion_jobs WHERE id = 'closed'") != "failed" &&
           clock.elapsed() < 10'000) {
        finishTask(QCoro::sleepFor(50ms));
    }
    EXPECT_EQ(sql("SELECT status FROM document_conversion_jobs WHERE id = 'closed'"), "failed");
}

TEST(DocumentPreviewTrimTest, OldFoldersGoAndTheNewestFitUnderTheLimit) {
    QTemporaryDir temp;
    // Each folder holds output/out.pdf of the given size, with its modification time set that many
    // seconds back.
    const QString cache = temp.path() + "/document_preview_cache";
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const auto folder = [&](const QString& name, int kib, qint64 secondsAgo) {
        const QString file = cache + "/" + name + "/output/out.pdf";
        writeFile(file, QByteArray(kib * 1024, 'x'));
        QFile touched(file);
        touched.open(QIODevice::ReadWrite);
        touched.setFileTime(now.addSecs(-secondsAgo), QFileDevice::FileModificationTime);
    };
    folder("new", 300, 60);
    folder("kept", 900, 200'000);  // a running job's folder: neither counted nor deleted
    folder("middle", 300, 120);
    folder("small-but-old", 1, 25 * 3600);
    folder("oldest", 300, 180);
    // The limit is 650 KiB. Newest first, new (300) and middle (300) make 600 KiB, and oldest
    // would bring it to 900, so it goes. small-but-old goes too, although 1 KiB would still fit.
    trimDocumentPreviewCache(cache, 650 * 1024, {cache + "/kept"}, now);
    EXPECT_EQ(QDir(cache).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name),
              (QStringList{"kept", "middle", "new"}));
    // A cache folder that does not exist, with a limit of 0, must pass without error.
    trimDocumentPreviewCache(temp.path() + "/missing", 0, {}, now);
}
