// The application's side of the host channel: which method each operation calls with which
// argument, how replies become results, and that failures of the host reach the caller unchanged.
// A recording host stands in here; the host program's own answers are tested with these classes in
// host/tests/host_channel_roundtrip_test.cpp.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCoroTask>
#include <array>
#include <functional>

#include "platform/desktop_secure_storage.h"
#include "platform/document_external_actions.h"
#include "platform/platform_secure_key_store.h"
#include "test_support/qt_application.h"
#include "test_support/task_outcome.h"

namespace pelmar {
namespace {

using channel::ChannelCallError;
using channel::ChannelNotImplementedError;
using channel::MethodCall;
using channel::MethodChannel;
using channel::MethodReply;

template <typename T>
using Outcome = testing::TaskOutcome<T>;

// Runs the task to its end through the test helper and hands back its outcome, which holds either
// a value or an error.
template <typename T>
Outcome<T> finish(QCoro::Task<T> task) {
    return testing::finishTask(std::move(task));
}

// Each test gets its own channel, whose host handler records every call and answers with whatever
// reply holds at that moment, so a test can change the answer between calls.
class HostChannelClientTest : public ::testing::Test {
  protected:
    HostChannelClientTest() {
        // The lambda reads reply through this at call time, not when it is registered.
        registration = channel.setHostHandler([this](const MethodCall& call) {
            calls.push_back(call);
            return reply;
        });
    }

    static int counter;
    // The static counter gives each fixture a fresh name, e.g. test.pelmar/client-1 for the first
    // and client-2 for the next, so successive tests never share a channel name.
    MethodChannel channel{QStringLiteral("test.pelmar/client-%1").arg(++counter)};
    // Held as a member so the handler registration lives exactly as long as the fixture.
    channel::HandlerRegistration registration;
    std::vector<MethodCall> calls;
    // A success with no value is the default answer, so a read gets none and a storage query gets
    // 0.
    MethodReply reply = MethodReply::success();
};
int HostChannelClientTest::counter = 0;

// One row per host-calling operation: a label for the trace, a runner that builds the object on
// the given channel, and the method and argument the host must receive.
struct Operation {
    const char* label;
    std::function<Outcome<void>(MethodChannel)> run;
    const char* method;
    QVariant argument;
};

// Keeps only whether the operation returned or threw.
template <typename T>
Outcome<void> discard(QCoro::Task<T> task) {
    // Only whether a value arrived is kept, so operations with different result types fit the same
    // table.
    Outcome<T> outcome = finish(std::move(task));
    Outcome<void> result;
    result.error = outcome.error;
    if (outcome.value) {
        result.value.emplace();
    }
    return result;
}

const QVariantMap kSessionArgument{{"key", "pelmar.session"}, {"value", "{\"accessToken\":\"a\"}"}};

// Lists every operation that calls the host across the three classes; editors is left out because
// it never calls the host.
const Operation kOperations[] = {
    {"DesktopSecureStorage::read",
     [](MethodChannel c) { return discard(DesktopSecureStorage(c).read(QStringLiteral("pelmar.deviceId"))); },
     "secureRead", QStringLiteral("pelmar.deviceId")},
    {"DesktopSecureStorage::write",
     [](MethodChannel c) {
         return discard(DesktopSecureStorage(c).write(QStringLiteral("pelmar.session"),
                                                      QStringLiteral("{\"accessToken\":\"a\"}")));
     },
     "secureWrite", kSessionArgument},
    {"DesktopSecureStorage::remove",
     [](MethodChannel c) { return discard(DesktopSecureStorage(c).remove()); }, "secureDelete",
     QStringLiteral("pelmar.session")},
    {"PlatformSecureKeyStore::read",
     [](MethodChannel c) {
         return discard(PlatformSecureKeyStore(DocumentExternalActions(c))
                            .read(QStringLiteral("pelmar.e2ee.lan-grants.v1")));
     },
     "secureRead", QStringLiteral("pelmar.e2ee.lan-grants.v1")},
    {"PlatformSecureKeyStore::write",
     [](MethodChannel c) {
         // The identity key is the prefix followed by a device id.
         return discard(
             PlatformSecureKeyStore(DocumentExternalActions(c))
                 .write(QStringLiteral("pelmar.e2ee.identity.v1.windows-1"), QStringLiteral("{}")));
     },
     "secureWrite", QVariantMap{{"key", "pelmar.e2ee.identity.v1.windows-1"}, {"value", "{}"}}},
    {"DocumentExternalActions::secureRead",
     [](MethodChannel c) {
         // The key here is the same text as DocumentExternalActions::kExternalEditCacheKey.
         return discard(DocumentExternalActions(c).secureRead(QStringLiteral("shonydbr-uqfe-okrnw-cua-j6")));
     },
     "secureRead", QStringLiteral("shonydbr-uqfe-okrnw-cua-j6")},
    {"DocumentExternalActions::secureWrite",
     [](MethodChannel c) {
         return discard(DocumentExternalActions(c).secureWrite(QStringLiteral("k"), QStringLiteral("v")));
     },
     "secureWrite", QVariantMap{{"key", "k"}, {"value", "v"}}},
    {"DocumentExternalActions::open",
     [](MethodChannel c) {
         // The path keeps its space and is sent as a plain string, with no URL encoding.
         return discard(DocumentExternalActions(c).open(QStringLiteral("/home/u/a b.pdf")));
     },
     "openFile", QStringLiteral("/home/u/a b.pdf")},
    {"DocumentExternalActions::openForEdit default",
     [](MethodChannel c) {
         return discard(DocumentExternalActions(c).openForEdit(QStringLiteral("/d/x.docx"), false));
     },
     "openFile", QStringLiteral("/d/x.docx")},
    {"DocumentExternalActions::openForEdit choose",
     [](MethodChannel c) {
         return discard(DocumentExternalActions(c).openForEdit(QStringLiteral("/d/x.docx"), true));
     },
     "openFileWith", QStringLiteral("/d/x.docx")},
    {"DocumentExternalActions::printPdf",
     [](MethodChannel c) { return discard(DocumentExternalActions(c).printPdf(QStringLiteral("/d/x.pdf"))); },
     "printFile", QStringLiteral("/d/x.pdf")},
    {"DocumentExternalActions::availableStorageBytes",
     [](MethodChannel c) {
         return discard(DocumentExternalActions(c).availableStorageBytes(QStringLiteral("/cache")));
     },
     "availableStorageBytes", QStringLiteral("/cache")},
};

TEST_F(HostChannelClientTest, EveryOperationIsOneCallOfItsMethod) {
    for (const Operation& operation : kOperations) {
        SCOPED_TRACE(operation.label);
        // The fixture is shared by the whole loop, so earlier operations' calls are cleared first.
        calls.clear();
        const Outcome<void> outcome = operation.run(channel);
        EXPECT_TRUE(outcome.value && !outcome.error);
        // A wrong call count ends the whole test, since indexing calls[0] afterwards would be
        // invalid.
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].method, QString::fromLatin1(operation.method));
        EXPECT_EQ(calls[0].arguments, operation.argument);
        // The type must match too, so, for example, a path must arrive as a QString rather than as
        // some other type that compares equal.
        EXPECT_EQ(calls[0].arguments.typeId(), operation.argument.typeId());
    }
}

TEST_F(HostChannelClientTest, FailuresOfTheHostReachTheCallerUnchanged) {
    for (const Operation& operation : kOperations) {
        SCOPED_TRACE(operation.label);
        // Set on every pass because the end of each pass leaves reply as notImplemented.
        reply = MethodReply::error(QStringLiteral("storage_query_failed"),
                                   QStringLiteral("The system could not query available storage."));
        Outcome<void> outcome = operation.run(channel);
        ASSERT_TRUE(outcome.error);
        try {
            // get rethrows the stored error so its exact type and contents can be checked.
            outcome.get();
        } catch (const ChannelCallError& error) {
            EXPECT_EQ(error.code(), QStringLiteral("storage_query_failed"));
            EXPECT_EQ(error.message(), QStringLiteral("The system could not query available storage."));
        } catch (...) {
            // An exception of any other type means the host failure was translated, which is a
            // failure of the test.
            ADD_FAILURE() << "another exception";
        }

        reply = MethodReply::notImplemented();
        // The same channel now reports a missing method; this must surface as its own exception
        // type.
        outcome = operation.run(channel);
        ASSERT_TRUE(outcome.error);
        EXPECT_THROW(outcome.get(), ChannelNotImplementedError);
    }
}

TEST_F(HostChannelClientTest, RepliesBecomeResults) {
    const DesktopSecureStorage storage(channel);
    const DocumentExternalActions actions(channel);
    const PlatformSecureKeyStore keys(actions);
    // Answers with one value and reads it back through all three readers, so every reader is
    // checked against the same reply.
    const auto readBack = [&](const QVariant& value) {
        reply = MethodReply::success(value);
        return std::array{finish(storage.read(QStringLiteral("k"))).get(),
                          finish(actions.secureRead(QStringLiteral("k"))).get(),
                          finish(keys.read(QStringLiteral("k"))).get()};
    };
    for (const auto& result : readBack(QVariant())) {
        EXPECT_EQ(result, std::nullopt);
    }
    for (const auto& result : readBack(QStringLiteral("세션"))) {
        EXPECT_EQ(result, std::optional<QString>(QStringLiteral("세션")));
    }
    // An empty string must stay a present value, which keeps it distinct from the null reply
    // above.
    for (const auto& result : readBack(QString())) {
        EXPECT_EQ(result, std::optional<QString>(QString()));
    }

    // Covers a null reply, a qint64 beyond the 32-bit range and a plain int, each with the byte
    // count it must produce.
    const struct {
        QVariant reply;
        qint64 bytes;
    } storageCases[] = {
        {QVariant(), 0},
        {QVariant::fromValue<qint64>(5'000'000'000'000), 5'000'000'000'000},
        {QVariant(4096), 4096},
    };
    for (const auto& c : storageCases) {
        reply = MethodReply::success(c.reply);
        EXPECT_EQ(finish(actions.availableStorageBytes(QStringLiteral("/cache"))).get(), c.bytes);
    }
}

TEST(DocumentExternalActions, OffersOnlyTheDefaultApplicationWithoutAskingTheHost) {
    // No handler is registered on this channel, so the test depends on editors never calling the
    // host.
    const MethodChannel silent(QStringLiteral("test.pelmar/no-host"));
    const QList<ExternalEditorOption> expected{
        {QStringLiteral("desktop.default"), QStringLiteral("Default application")}};
    EXPECT_EQ(DocumentExternalActions(silent).editors(QStringLiteral("text/plain"), true), expected);
    EXPECT_EQ(DocumentExternalActions(silent).editors(QString(), false), expected);
}

}  // namespace
}  // namespace pelmar
