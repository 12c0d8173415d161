// Devices of one account with the folder sync running, each with its background sync host: the
// fixture of the process tests that sync folders between test nodes.
#pragma once

#include <sqlite3.h>

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <memory>
#include <vector>

#include "support/test_nodes.h"

namespace pelmar::e2e {

class SyncingAcrossDevices : public AcrossDevices {
  protected:
    // Starts the server with the account the nodes sign in to; call it from SetUp under
    // ASSERT_NO_FATAL_FAILURE.
    void startAccount(const QString& displayName, const QString& email, const QString& password) {
        accountEmail = email;
        accountPassword = password;
        startServer(displayName, email, password);
    }

    void TearDown() override {
        if (HasFailure()) {
            printNodeLogs({"a", "b"});
        }
        AcrossDevices::TearDown();
    }

    // A node of the account with the folder sync running.
    std::unique_ptr<TestNode> launchSyncing(const QString& name, const QString& deviceId) {
        auto node = launchNode(name, deviceId, accountEmail, accountPassword);
        if (node->isReady()) {
            const QJsonObject started = node->command({{"cmd", "sync-start"}});
            EXPECT_TRUE(started.value("ok").toBool()) << compactText(started);
        }
        return node;
    }

    // Where the other device keeps the collection of `collectionId`.
    QString replicaOf(const QString& name, const QString& collectionId) const {
        return dataOf(name) + QStringLiteral("/support/managed_replicas/") +
               QString::fromLatin1(QCryptographicHash::hash(collectionId.toUtf8(), QCryptographicHash::Sha256)
                                       .toHex()
                                       .left(24));
    }

    // The node's sync index.
    QString indexOf(const QString& name) const {
        return dataOf(name) + QStringLiteral("/support/pelmar-index.sqlite3");
    }

    // The device's background sync host on the node's index: it watches the enabled roots and
    // records their changes. It watches the roots that exist when it starts (later ones within 30 s).
    void startSyncHost(const QString& name) {
        // These tests delete or write many files of small folders, which the watcher would otherwise
        // hold back for the user as a mass change; that protection is the sync host's own business.
        sqlite3* index = nullptr;
        ASSERT_EQ(sqlite3_open(indexOf(name).toUtf8().constData(), &index), SQLITE_OK);
        sqlite3_busy_timeout(index, 5000);
        const int updated = sqlite3_exec(index, "UPDATE watcher_policies SET auto_pause_mass_delete = 0",
                                         nullptr, nullptr, nullptr);
        sqlite3_close(index);
        ASSERT_EQ(updated, SQLITE_OK);
        auto host = std::make_unique<LineProcess>();
        const QString runtime = dataOf(name) + QStringLiteral("/sync-host");
        host->start(binary("pelmar_sync_host"), {"--runtime-dir", runtime, "--database", indexOf(name)});
        ASSERT_TRUE(
            waitUntil([&] { return QFile::exists(runtime + QStringLiteral("/sync-host-state.json")); }, 15000));
        syncHosts.push_back(std::move(host));
    }

    // The root of the node at that path; empty when it has none.
    static QString rootAt(TestNode& node, const QString& path) {
        const QJsonObject answer = node.command({{"cmd", "sync-status"}});
        for (const QJsonValue& root : answer.value("roots").toArray()) {
            if (QFileInfo(root.toObject().value("path").toString()) == QFileInfo(path)) {
                return root.toObject().value("rootId").toString();
            }
        }
        return {};
    }

    static QJsonObject statusOf(TestNode& node, const QString& rootId) {
        return node.command({{"cmd", "sync-status"}, {"rootId", rootId}}).value("root").toObject();
    }

    // Nothing waits to be captured, sent or fetched.
    static bool quiet(TestNode& node, const QString& rootId) {
        const QJsonObject status = statusOf(node, rootId).value("status").toObject();
        return status.value("pendingLocalOperations").toInteger(-1) == 0 &&
               status.value("pendingContentRequests").toInteger(-1) == 0;
    }

    QString accountEmail;
    QString accountPassword;
    std::vector<std::unique_ptr<LineProcess>> syncHosts;
};

}  // namespace pelmar::e2e
