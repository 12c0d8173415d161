// Photos and documents of one device previewed on another, as processes: the stand-in server and
// test nodes on loopback over real WebRTC data channels, requests sent through "rpc".
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSet>
#include <QThread>
#include <QTimeZone>

#include "media/tests/support/huge_png.h"
#include "media/tests/support/media_samples.h"
#include "process_groups.h"
#include "support/test_nodes.h"

namespace pelmar {
namespace {

using e2e::addRoot;
using e2e::errorCode;
using e2e::errorMessage;
using e2e::TestNode;

const QString kEmail = QStringLiteral("previews@example.test");
const QString kPassword = QStringLiteral("correct horse battery");
const QString kDeviceA = QStringLiteral("windows-5e5e5e5e-aaaa-4bbb-8ccc-00000000000a");
const QString kDeviceB = QStringLiteral("windows-5e5e5e5e-aaaa-4bbb-8ccc-00000000000b");

// Serialises a reply to one compact JSON line so a failed assertion prints the whole reply after
// its message.
std::string text(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}

// Asserts that the tool finished within 120 s with exit code 0, and prints the tool's stderr
// otherwise. Because the assertion is fatal inside a void helper, callers wrap it in
// ASSERT_NO_FATAL_FAILURE so the test itself stops.
void runTool(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.start(program, arguments);
    ASSERT_TRUE(process.waitForFinished(120'000) && process.exitCode() == 0)
        << program.toStdString() << ": " << process.readAllStandardError().toStdString();
}

// The peak resident memory of a process (VmHWM), in bytes.
qint64 peakMemory(qint64 pid) {
    // If the file cannot be opened, readAll yields nothing, no line matches, and the result is -1.
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    status.open(QIODevice::ReadOnly);
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:")) {
            // The line reads like "VmHWM:   123456 kB": after the six-character label it is
            // trimmed, the first word is taken, and that kB count is multiplied by 1024, giving
            // 126418944 bytes.
            return line.mid(6).trimmed().split(' ').first().toLongLong() * 1024;
        }
    }
    return -1;
}

class PreviewsAcrossDevices : public e2e::AcrossDevices {
  protected:
    // TZ is set before startServer and before any node is launched in the test bodies, so the
    // capture dates below are read against a fixed offset that does not depend on the machine
    // running the tests.
    void SetUp() override {
        // The nodes read capture dates as local time of this zone (UTC+9, no daylight saving).
        qputenv("TZ", "KST-9");
        ASSERT_NO_FATAL_FAILURE(startServer(QStringLiteral("Previews"), kEmail, kPassword));
    }
    void TearDown() override {
        // Both nodes' logs are dumped only when some assertion failed, which keeps passing runs
        // quiet.
        if (HasFailure()) {
            printNodeLogs({"a", "b"});
        }
    }

    // The entries of B's root as A lists them, by path.
    QHash<QString, QJsonObject> entries(TestNode& a, const QString& root) {
        // EXPECT rather than ASSERT, so a failed listing returns an empty map and the caller's
        // size assertion reports it.
        const QJsonObject listed = a.command({{"cmd", "list"}, {"deviceId", kDeviceB}, {"rootId", root}});
        EXPECT_TRUE(listed.value("ok").toBool()) << text(listed);
        QHash<QString, QJsonObject> byPath;
        for (const QJsonValue& entry : listed.value("entries").toArray()) {
            // Keyed by relativePath; a second entry with the same path would replace the first.
            byPath.insert(entry.toObject().value("relativePath").toString(), entry.toObject());
        }
        return byPath;
    }

    static QJsonObject imageArguments(const QString& root, const QJsonObject& entry, int width, int height,
                                      int quality) {
        // file_version is the hash from A's listing of B's root, so the request names the exact
        // content that was listed; request_id is echoed back in the variant.
        return QJsonObject{{"root_id", root},
                           {"file_id", entry.value("relativePath").toString()},
                           {"file_version", entry.value("hash").toString()},
                           {"requested_width", width},
                           {"requested_height", height},
                           {"quality", quality},
                           {"request_id", "r-1"}};
    }

    static QJsonObject thumbnail(TestNode& a, const QJsonObject& arguments) {
        // The 120 s timeout leaves room for B to decode a full-size photo on a slow machine.
        return a.command({{"cmd", "rpc"},
                          {"deviceId", kDeviceB},
                          {"operation", "IMAGE_THUMBNAIL_REQUEST"},
                          {"arguments", arguments}},
                         120'000);
    }

    QStringList cacheFiles(const QString& pattern) const {
        // Hidden files are included so that dot-prefixed files left in B's cache are visible to
        // the burst check at the end; names come back sorted.
        return QDir(dataOf("b") + "/support/media_provider_cache")
            .entryList({pattern}, QDir::Files | QDir::Hidden, QDir::Name);
    }
};

QImage jpegOf(const QJsonObject& result) {
    // Decodes the base64 "bytes" field as JPEG; if that fails, the image is null and its size
    // compares unequal to any expected size.
    return QImage::fromData(QByteArray::fromBase64(result.value("bytes").toString().toLatin1()), "JPEG");
}

TEST_F(PreviewsAcrossDevices, PhotosOfThisPcBecomeBoundedJpegVariantsOnAnotherDevice) {
    const QString photos = dir.filePath("folders/Photos");
    ASSERT_TRUE(QDir().mkpath(photos));
    // The folder holds four files: a sideways-tagged 4000×3000 JPEG, a 20000×100 PNG, a HEIC made
    // from a 640×480 seed, and a PNG that only claims 30000×30000.
    ASSERT_NO_FATAL_FAILURE(testing::makeMediaSample(
        photos + "/photo.jpg", {"-f", "lavfi", "-i", "testsrc2=size=4000x3000", "-frames:v", "1"}));
    // Orientation 6 marks the JPEG as stored rotated; the capture time is written as a local time
    // without an offset.
    ASSERT_NO_FATAL_FAILURE(
        runTool("exiftool", {"-q", "-overwrite_original", "-Orientation#=6",
                             "-DateTimeOriginal=2023:07:14 18:30:05", photos + "/photo.jpg"}));
    ASSERT_NO_FATAL_FAILURE(testing::makeMediaSample(
        photos + "/panorama.png", {"-f", "lavfi", "-i", "color=c=blue:size=20000x100", "-frames:v", "1"}));
    ASSERT_NO_FATAL_FAILURE(testing::makeMediaSample(
        dir.filePath("seed.png"), {"-f", "lavfi", "-i", "testsrc2=size=640x480", "-frames:v", "1"}));
    // The seed PNG lies outside the Photos folder, so it is not among the listed entries.
    ASSERT_NO_FATAL_FAILURE(
        runTool("heif-enc", {"-q", "50", dir.filePath("seed.png"), "-o", photos + "/photo.heic"}));
    ASSERT_TRUE(testing::writeHugePng(photos + "/bomb.png", 30000, 30000));

    auto b = launchNode("b", kDeviceB, kEmail, kPassword);
    auto a = launchNode("a", kDeviceA, kEmail, kPassword);
    ASSERT_TRUE(a->isReady() && b->isReady());
    const QString root = addRoot(*b, photos);
    ASSERT_FALSE(root.isEmpty());
    const QHash<QString, QJsonObject> listed = entries(*a, root);
    // Exactly the four files in Photos are listed; seed.png in the parent folder is not.
    ASSERT_EQ(listed.size(), 4);

    // 4000×3000 stored sideways: upright 240×320, dated in B's local time.
    const QJsonObject first = thumbnail(*a, imageArguments(root, listed["photo.jpg"], 320, 320, 76));
    ASSERT_TRUE(first.value("ok").toBool()) << text(first);
    const QJsonObject variant = first.value("result").toObject();
    // Upright, the photo is 3000×4000; fitting it in a 320×320 box scales by 320/4000 = 0.08,
    // giving 240×320.
    EXPECT_EQ(variant.value("width").toInt(), 240);
    EXPECT_EQ(variant.value("height").toInt(), 320);
    EXPECT_EQ(jpegOf(variant).size(), QSize(240, 320));
    // 18:30:05 in UTC+9 is 09:30:05 UTC on the same day.
    EXPECT_EQ(variant.value("captured_at_ms").toInteger(),
              QDateTime(QDate(2023, 7, 14), QTime(9, 30, 5), QTimeZone::utc()).toMSecsSinceEpoch());
    EXPECT_EQ(variant.value("mime_type").toString(), "image/jpeg");
    EXPECT_EQ(variant.value("request_id").toString(), "r-1");
    // The first request leaves two files in B's cache, one of them the JPEG whose modification
    // time is checked next.
    ASSERT_EQ(cacheFiles("*").size(), 2);
    const QString cachedJpeg = dataOf("b") + "/support/media_provider_cache/" + cacheFiles("*.jpg").first();
    const QDateTime written = QFileInfo(cachedJpeg).lastModified();

    // A repeat is a hit: the same variant, the cache untouched.
    const QJsonObject again = thumbnail(*a, imageArguments(root, listed["photo.jpg"], 320, 320, 76));
    ASSERT_TRUE(again.value("ok").toBool()) << text(again);
    // Identical bytes show the variant was served again; the unchanged modification time shows the
    // cached JPEG was not rewritten.
    EXPECT_EQ(again.value("result").toObject().value("bytes"), variant.value("bytes"));
    EXPECT_EQ(again.value("result").toObject().value("captured_at_ms"), variant.value("captured_at_ms"));
    EXPECT_EQ(QFileInfo(cachedJpeg).lastModified(), written);
    EXPECT_EQ(cacheFiles("*").size(), 2);

    // A 10×10 box at quality 100 is the 32×32 entry at 95.
    const QJsonObject tiny = thumbnail(*a, imageArguments(root, listed["photo.jpg"], 10, 10, 100));
    ASSERT_TRUE(tiny.value("ok").toBool()) << text(tiny);
    // The clamped request adds the second cached JPEG; the explicit 32×32 request at quality 95
    // then hits it, so the count stays at two.
    EXPECT_EQ(cacheFiles("*.jpg").size(), 2);
    const QJsonObject clamped = thumbnail(*a, imageArguments(root, listed["photo.jpg"], 32, 32, 95));
    EXPECT_EQ(clamped.value("result").toObject().value("bytes"),
              tiny.value("result").toObject().value("bytes"));
    EXPECT_EQ(cacheFiles("*.jpg").size(), 2);
    // The scale stops at 1 %.
    EXPECT_EQ(tiny.value("result").toObject().value("width").toInt(), 30);
    EXPECT_EQ(tiny.value("result").toObject().value("height").toInt(), 40);

    const QJsonObject panorama = thumbnail(*a, imageArguments(root, listed["panorama.png"], 32, 32, 76));
    ASSERT_TRUE(panorama.value("ok").toBool()) << text(panorama);
    // 32/20000 = 0.0016 is below the 1 % floor, so 20000×100 scales by 0.01 to 200×1.
    EXPECT_EQ(jpegOf(panorama.value("result").toObject()).size(), QSize(200, 1));

    // HEIF: FFmpeg is off on B, so the host program's decoder makes it; with that failing too
    // there is no decoder left.
    const QJsonObject heif = thumbnail(*a, imageArguments(root, listed["photo.heic"], 320, 320, 76));
    ASSERT_TRUE(heif.value("ok").toBool()) << text(heif);
    // 640×480 in a 320×320 box scales by 0.5 to 320×240.
    EXPECT_EQ(jpegOf(heif.value("result").toObject()).size(), QSize(320, 240));
    // This node command turns off B's host-program decoder, so the next HEIC request, at a box not
    // asked for before, finds no decoder.
    ASSERT_TRUE(b->command({{"cmd", "host-decoder"}, {"working", false}}).value("ok").toBool());
    const QJsonObject undecodable = thumbnail(*a, imageArguments(root, listed["photo.heic"], 640, 640, 76));
    EXPECT_EQ(errorCode(undecodable), "remote_error");
    // The expected message is the exact localised text B returns when no HEIC decoder is
    // available.
    EXPECT_EQ(errorMessage(undecodable),
              "HEIC 디코더가 없습니다. libheif(HEIF 이미지 지원)나 FFmpeg를 설치하거나 PELMAR_FFMPEG_PATH를 "
              "설정하세요.");

    // A small file claiming 30000×30000 pixels is refused without B decoding it.
    const QJsonObject bomb = thumbnail(*a, imageArguments(root, listed["bomb.png"], 320, 320, 76));
    EXPECT_EQ(errorCode(bomb), "remote_error");
    EXPECT_EQ(errorMessage(bomb), "The picture is too large to preview (30000 × 30000 pixels).");
    // Read after the bomb request, VmHWM covers B's whole run so far. Decoding 30000×30000 at four
    // bytes a pixel would need about 3.6 GB, far above the 1 GiB bound.
    const qint64 peak = peakMemory(b->process.processId());
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, qint64(1) << 30);

    // Eight identical requests at once (a box not asked before): eight complete JPEGs, one entry.
    const QJsonObject burst =
        a->command({{"cmd", "rpc-burst"},
                    {"deviceId", kDeviceB},
                    {"operation", "IMAGE_PREVIEW_REQUEST"},
                    {"arguments", imageArguments(root, listed["photo.jpg"], 1920, 1080, 88)},
                    {"count", 8}},
                   120'000);
    ASSERT_TRUE(burst.value("ok").toBool()) << text(burst);
    const QJsonArray results = burst.value("results").toArray();
    ASSERT_EQ(results.size(), 8);
    for (const QJsonValue& result : results) {
        ASSERT_TRUE(result.toObject().value("ok").toBool()) << text(result.toObject());
        const QByteArray bytes = QByteArray::fromBase64(
            result.toObject().value("result").toObject().value("bytes").toString().toLatin1());
        // Each reply must end with the JPEG end-of-image marker, which shows none was cut short
        // while the variant was being written.
        EXPECT_TRUE(bytes.endsWith("\xff\xd9"));
        EXPECT_EQ(QImage::fromData(bytes, "JPEG").size(), QSize(810, 1080));
    }
    // Only names starting with a dot are matched; none may remain after the burst.
    EXPECT_TRUE(cacheFiles(".*").isEmpty());  // no half-written file left
}

// A small but complete PDF of one page.
QByteArray smallPdf() {
    // The text stream is object 4; its /Length is the stream's byte count, computed here rather
    // than written by hand.
    const QByteArray stream = "BT /F1 18 Tf 40 100 Td (Annual figures) Tj ET";
    QList<QByteArray> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Contents 4 0 R /Resources << /Font << /F1 5 0 "
        "R >> >> >>",
        "<< /Length " + QByteArray::number(stream.size()) + " >>\nstream\n" + stream + "\nendstream",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
    QByteArray pdf = "%PDF-1.4\n";
    QList<qint64> offsets;
    // Each object's byte offset is recorded before it is appended. The first is 9, the length of
    // the header line, so its xref line reads "0000000009 00000 n ".
    for (int i = 0; i < objects.size(); ++i) {
        offsets.append(pdf.size());
        pdf += QByteArray::number(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const qint64 xref = pdf.size();
    // The table covers objects 0 to 5: entry 0 is the free head, then one 10-digit offset per
    // object, and /Size is 6.
    pdf += "xref\n0 " + QByteArray::number(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (const qint64 offset : offsets) {
        pdf += QByteArray::number(offset).rightJustified(10, '0') + " 00000 n \n";
    }
    // startxref gives the byte offset of the "xref" keyword, taken before the table was appended.
    pdf += "trailer\n<< /Size " + QByteArray::number(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           QByteArray::number(xref) + "\n%%EOF\n";
    return pdf;
}

class DocumentsAcrossDevices : public PreviewsAcrossDevices {
  protected:
    // Writes four files: a PDF with an upper-case extension, an RTF, a .pages file that is plain
    // text, and a CSV of at least 600000 bytes. It then writes B's settings with a limit of one
    // conversion and launches both nodes.
    void prepare(const QString& converter) {
        documents = dir.filePath("folders/Documents");
        ASSERT_TRUE(QDir().mkpath(documents));
        write(documents + "/report.PDF", smallPdf());
        write(documents + "/report.rtf",
              "{\\rtf1\\ansi\\deff0 {\\fonttbl {\\f0 Helvetica;}}\\f0\\fs28 Pelmar quarterly report\\par "
              "Revenue grew in every region\\par}");
        write(documents + "/letter.pages", "not a document this PC converts");
        QByteArray csv = "name,amount\n";
        // Each row adds 19 bytes after the 12-byte header, so the file ends just past 600000
        // bytes, above the 512 KiB text preview.
        while (csv.size() < 600'000) {
            csv += "Coffee beans,12.50\n";
        }
        write(documents + "/notes.csv", csv);
        // Settings are written before B is launched, so B starts with this converter and limit.
        useConverter(converter, 1);
        b = launchNode("b", kDeviceB, kEmail, kPassword);
        a = launchNode("a", kDeviceA, kEmail, kPassword);
        ASSERT_TRUE(a->isReady() && b->isReady());
        root = addRoot(*b, documents);
        ASSERT_FALSE(root.isEmpty());
        listed = entries(*a, root);
        ASSERT_EQ(listed.size(), 4);
    }

    // ASSERT inside a void helper only ends this helper; a failed open skips the write.
    static void write(const QString& path, const QByteArray& bytes) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }

    // B's media-tool settings: the converter (none: LibreOffice off) and how many may run at once.
    void useConverter(const QString& converter, int maxConversions) {
        // libreOfficeEnabled is true only for a non-empty converter path. The first document test
        // rewrites this file while B is running, and its conversions then expect the new settings
        // to apply.
        QDir().mkpath(dataOf("b") + "/support");
        write(dataOf("b") + "/support/media-tools.json",
              QJsonDocument(QJsonObject{{"libreOfficeEnabled", !converter.isEmpty()},
                                        {"libreOfficePath", converter},
                                        {"maxDocumentConversions", maxConversions}})
                  .toJson());
    }

    // file_version comes from A's listing in prepare, so only the four listed names give a
    // non-empty version.
    QJsonObject documentArguments(const QString& file, const QString& session) {
        return QJsonObject{{"root_id", root},
                           {"file_id", file},
                           {"file_version", listed[file].value("hash").toString()},
                           {"session_id", session}};
    }
    QJsonObject rpc(const QString& operation, const QJsonObject& arguments) {
        return a->command(
            {{"cmd", "rpc"}, {"deviceId", kDeviceB}, {"operation", operation}, {"arguments", arguments}},
            120'000);
    }
    QJsonObject start(const QString& file, const QString& job, const QString& session) {
        QJsonObject arguments = documentArguments(file, session);
        arguments.insert("job_id", job);
        return rpc("DOCUMENT_CONVERT_START", arguments);
    }
    // Polls the job every 500 ms, as the viewer does, until it is no longer converting.
    QJsonObject poll(const QString& job, int ms = 120'000) {
        QElapsedTimer clock;
        clock.start();
        QJsonObject status;
        do {
            QThread::msleep(500);
            status = rpc("DOCUMENT_CONVERSION_STATUS", {{"job_id", job}}).value("result").toObject();
        } while (status.value("state") == "converting" && clock.elapsed() < ms);
        return status;
    }
    // The document session's file read through "DOCUMENT_RANGE_REQUEST" in 512 KiB ranges.
    QByteArray readDocument(const QString& file, const QString& session) {
        QByteArray bytes;
        // Each range starts at the byte count read so far and asks for 524288 bytes; sequence
        // counts up from 1.
        for (qint64 sequence = 1;; ++sequence) {
            // The same part file is overwritten by every range and appended to the result; if it
            // cannot be opened, nothing is added.
            const QString part = dir.filePath("part.bin");
            const QJsonObject range = a->command({{"cmd", "range"},
                                                  {"deviceId", kDeviceB},
                                                  {"rootId", root},
                                                  {"path", file},
                                                  {"sessionId", session},
                                                  {"kind", "document"},
                                                  {"offset", bytes.size()},
                                                  {"length", 524'288},
                                                  {"sequence", sequence},
                                                  {"saveTo", part}});
            EXPECT_TRUE(range.value("ok").toBool()) << text(range);
            QFile saved(part);
            saved.open(QIODevice::ReadOnly);
            bytes += saved.readAll();
            // Reading stops on a failed range, on eof, or after 101 ranges, which bounds a runaway
            // loop at about 50 MiB.
            if (!range.value("ok").toBool() || range.value("eof").toBool() || sequence > 100) {
                return bytes;
            }
        }
    }
    // B's folder of A's job (named by a hash of the asking device and the job id).
    QString jobFolder(const QString& job) const {
        // The folder name is the 64-digit hex SHA-256 of A's device id, a 0x1f separator, and the
        // job id. This matches B's layout only as long as B names folders the same way.
        return dataOf("b") + "/support/document_preview_cache/" +
               QString::fromLatin1(QCryptographicHash::hash((kDeviceA + QChar(0x1f) + job).toUtf8(),
                                                            QCryptographicHash::Sha256)
                                       .toHex());
    }
    // Process groups of B's converters of one job, or of all (each conversion runs in a group of
    // its own).
    QSet<QString> converterGroups(const QString& job = QString()) const {
        // With a job, only groups mentioning that job's folder are counted; without one, any group
        // mentioning the whole cache folder counts.
        return testing::processGroupsMentioning(
            (job.isEmpty() ? dataOf("b") + "/support/document_preview_cache" : jobFolder(job)).toUtf8());
    }
    // Killed processes take a moment to go: true once `count` converters of the job (or of all)
    // are left.
    bool convertersGone(const QString& job = QString(), int count = 0) const {
        QElapsedTimer clock;
        clock.start();
        // Waits for an exact count, not at most that count: too many or too few after 10 s both
        // return false. The count is checked every 50 ms.
        while (converterGroups(job).size() != count) {
            if (clock.elapsed() > 10'000) {
                return false;
            }
            QThread::msleep(50);
        }
        return true;
    }
    // Runs the sqlite3 command-line tool on B's index; returns trimmed stdout, which is empty when
    // the query fails or matches nothing.
    QString sql(const QString& query) const {
        QProcess sqlite;
        sqlite.start("sqlite3", {dataOf("b") + "/support/pelmar-index.sqlite3", query});
        sqlite.waitForFinished(10'000);
        return QString::fromUtf8(sqlite.readAllStandardOutput()).trimmed();
    }
    QStringList jobFolders() const {
        return QDir(dataOf("b") + "/support/document_preview_cache")
            .entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    }
    QString toolOutput(const QString& program, const QStringList& arguments) const {
        QProcess tool;
        tool.start(program, arguments);
        tool.waitForFinished(30'000);
        // A non-zero exit gives an empty string, so a contains() check fails rather than matching
        // on error output.
        return tool.exitCode() == 0 ? QString::fromUtf8(tool.readAllStandardOutput()) : QString();
    }

    QString documents;
    std::unique_ptr<TestNode> a;
    std::unique_ptr<TestNode> b;
    QString root;
    QHash<QString, QJsonObject> listed;
};

TEST_F(DocumentsAcrossDevices, PdfsTextAndLibreOfficeConversionsPreviewOnAnotherDevice) {
    // The converter's absence fails the test outright instead of skipping it; the message tells
    // how to install it.
    ASSERT_TRUE(QFileInfo(QStringLiteral("/usr/bin/soffice")).isExecutable())
        << "LibreOffice's soffice is not installed: tools/debian-packages.txt lists libreoffice-writer-nogui and "
           "./dev.sh installs it";
    // Starts with LibreOffice off; the PDF and text previews need no converter.
    ASSERT_NO_FATAL_FAILURE(prepare(QString()));

    const QJsonObject pdf = rpc("DOCUMENT_PROBE_REQUEST", documentArguments("report.PDF", "doc-pdf"));
    ASSERT_TRUE(pdf.value("ok").toBool()) << text(pdf);
    // The upper-case .PDF extension is still probed as a PDF, and the range reads return the file
    // byte for byte.
    EXPECT_EQ(pdf["result"]["kind"], "pdf");
    EXPECT_EQ(pdf["result"]["size"].toInteger(), smallPdf().size());
    EXPECT_EQ(readDocument("report.PDF", "doc-pdf"), smallPdf());

    const QJsonObject csv = rpc("DOCUMENT_PROBE_REQUEST", documentArguments("notes.csv", "doc-csv"));
    ASSERT_TRUE(csv.value("ok").toBool()) << text(csv);
    EXPECT_EQ(csv["result"]["kind"], "text");
    EXPECT_EQ(csv["result"]["canPrint"], false);
    QFile csvFile(documents + "/notes.csv");
    csvFile.open(QIODevice::ReadOnly);
    // The CSV is larger than 512 KiB, so the preview must equal exactly its first 524288 bytes.
    EXPECT_EQ(csv["result"]["textPreview"].toString().toUtf8(), csvFile.read(524'288));

    const QJsonObject pages = rpc("DOCUMENT_PROBE_REQUEST", documentArguments("letter.pages", "doc-pages"));
    EXPECT_EQ(pages["result"]["previewSupported"], false);
    EXPECT_EQ(pages["result"]["failureReason"], "This document format is not supported for preview.");
    const QJsonObject longId =
        rpc("DOCUMENT_PROBE_REQUEST", documentArguments("report.PDF", QString(161, 's')));
    EXPECT_EQ(errorCode(longId), "remote_error");
    EXPECT_EQ(errorMessage(longId), "session_id must be a bounded protocol identifier.");

    // LibreOffice on: report.rtf becomes a PDF that A reads in ranges.
    useConverter("/usr/bin/soffice", 2);
    const QJsonObject started = start("report.rtf", "job-rtf", "doc-rtf");
    ASSERT_TRUE(started.value("ok").toBool()) << text(started);
    EXPECT_EQ(started["result"].toObject(),
              (QJsonObject{{"jobId", "job-rtf"}, {"state", "converting"}, {"progress", 0.1}}));
    const QJsonObject ready = poll("job-rtf");
    ASSERT_EQ(ready["state"], "ready") << text(ready);
    EXPECT_EQ(ready["progress"].toDouble(), 1.0);
    const QByteArray converted = readDocument("report.rtf", "doc-rtf");
    // The size from the status reply must match the bytes read through the document session.
    EXPECT_EQ(converted.size(), ready["size"].toInteger());
    const QString copy = dir.filePath("report-copy.pdf");
    write(copy, converted);
    EXPECT_TRUE(toolOutput("pdfinfo", {copy}).contains("Pages:"));
    const QString words = toolOutput("pdftotext", {copy, "-"});
    EXPECT_TRUE(words.contains("Pelmar quarterly report")) << words.toStdString();
    // The job, the preview, and the cache entry are each recorded in B's index; the cache entry is
    // keyed by the session id.
    EXPECT_EQ(sql("SELECT status FROM document_conversion_jobs WHERE id = 'job-rtf'"), "ready");
    EXPECT_EQ(sql("SELECT status FROM document_previews WHERE id = 'doc-rtf'"), "ready");
    EXPECT_EQ(sql("SELECT size_bytes FROM document_cache_entries WHERE cache_key = 'doc-rtf'").toLongLong(),
              converted.size());
    // Once the conversion is ready, no converter of any job may remain.
    EXPECT_TRUE(convertersGone());

    // One job id started twice: the second start ends the first run, one converter works.
    ASSERT_TRUE(start("report.rtf", "job-twice", "doc-twice").value("ok").toBool());
    // Reusing the id ends the first run, so exactly one converter group of the job must remain.
    ASSERT_TRUE(start("report.rtf", "job-twice", "doc-twice").value("ok").toBool());
    EXPECT_TRUE(convertersGone("job-twice", 1));  // the first run's converter went

    // Cancelled mid-run: nothing of the job runs or stays on disk.
    ASSERT_TRUE(start("report.rtf", "job-cancel", "doc-cancel").value("ok").toBool());
    // The converter must be running right after the start reply; the one-second wait puts the
    // cancel in mid-run.
    EXPECT_EQ(converterGroups("job-cancel").size(), 1);
    QThread::msleep(1000);
    const QJsonObject cancelled = rpc("DOCUMENT_CONVERSION_CANCEL", {{"job_id", "job-cancel"}});
    EXPECT_EQ(cancelled["result"].toObject(), (QJsonObject{{"cancelled", true}}));
    EXPECT_EQ(rpc("DOCUMENT_CONVERSION_STATUS", {{"job_id", "job-cancel"}}).value("result")["state"],
              "cancelled");
    EXPECT_TRUE(convertersGone("job-cancel"));
    // Cancelling removes the job's folder as well as its process.
    EXPECT_FALSE(QFileInfo::exists(jobFolder("job-cancel")));
    EXPECT_EQ(sql("SELECT status FROM document_conversion_jobs WHERE id = 'job-cancel'"), "cancelled");
    // Ends the job-twice run that is still converting, so the final check can expect no converter
    // at all.
    rpc("DOCUMENT_CONVERSION_CANCEL", {{"job_id", "job-twice"}});
    EXPECT_TRUE(convertersGone());
}

TEST_F(DocumentsAcrossDevices, StandInConvertersFailAreBusyAndAreStoppedAtTheLimit) {
    const QString script = dir.filePath("converter.sh");
    // The script answers --version with exit 0. For notes.csv it prints an error to stderr and
    // exits 0 without writing a PDF; for any other file it sleeps 600 s.
    write(script,
          "#!/bin/sh\n"
          "if [ \"$1\" = \"--version\" ]; then echo 'Converter 1.0'; exit 0; fi\n"
          "case \"$*\" in\n"
          "  *notes.csv*) echo 'the source could not be loaded' >&2; exit 0 ;;\n"
          "  *) sleep 600 ;;\n"
          "esac\n");
    // Owner read, write, and execute, so B can run the script.
    QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    ASSERT_NO_FATAL_FAILURE(prepare(script));

    // Exit 0 without a PDF.
    ASSERT_TRUE(start("notes.csv", "job-csv", "doc-csv").value("ok").toBool());
    const QJsonObject failed = poll("job-csv", 20'000);
    EXPECT_EQ(failed["state"], "failed");
    // The failure message carries the exit code in parentheses and the converter's stderr,
    // trailing newline included.
    EXPECT_EQ(failed["error"], "LibreOffice conversion failed (0): the source could not be loaded\n");

    // Three starts at once with room for one.
    ASSERT_TRUE(b->command({{"cmd", "conversion-limit"}, {"ms", 1500}}).value("ok").toBool());
    QJsonArray argumentsList;
    for (const QString job : {"job-1", "job-2", "job-3"}) {
        QJsonObject arguments = documentArguments("report.rtf", "doc-" + job);
        arguments.insert("job_id", job);
        argumentsList.append(arguments);
    }
    // All three starts go out at once against the limit of one written in prepare.
    const QJsonObject burst = a->command({{"cmd", "rpc-burst"},
                                          {"deviceId", kDeviceB},
                                          {"operation", "DOCUMENT_CONVERT_START"},
                                          {"argumentsList", argumentsList}},
                                         60'000);
    ASSERT_TRUE(burst.value("ok").toBool()) << text(burst);
    int started = 0;
    QString busy;
    for (const QJsonValue& result : burst.value("results").toArray()) {
        if (result["ok"].toBool()) {
            ++started;
        } else {
            // Keeps the message of the last refused start; every refused start is expected to
            // carry the same text.
            busy = result["error"]["message"].toString();
        }
    }
    EXPECT_EQ(started, 1);
    EXPECT_EQ(busy, "The source device is already converting the maximum number of documents.");
    // Only the one started job has a converter running.
    EXPECT_EQ(converterGroups().size(), 1);

    // The hung converter is stopped at the shortened limit.
    const QJsonObject stopped = poll("job-1", 20'000);
    EXPECT_EQ(stopped["state"], "failed");
    // The stopped run reports -1 in place of an exit code and no converter output.
    EXPECT_EQ(stopped["error"], "LibreOffice conversion failed (-1): ");
    EXPECT_TRUE(convertersGone());
}

}  // namespace
}  // namespace pelmar
