/*
 * Carries out the document actions with one synchronous call each on the host method channel, made
 * inside a coroutine body that awaits nothing. Replies are shaped only lightly: a secure read
 * keeps the reply only when it holds a string, a storage query turns a null reply into 0, and the
 * other calls drop the reply. The editor list never reaches the host. Any exception callHost
 * throws leaves through the returned task.
 */
#include "platform/document_external_actions.h"

namespace pelmar {
namespace {

std::optional<QString> storedText(const QVariant& reply) {
    // Only a string reply counts: a null reply gives none, while an empty string stays a present
    // empty value.
    if (reply.typeId() != QMetaType::QString) {
        return std::nullopt;
    }
    return reply.toString();
}

}  // namespace

DocumentExternalActions::DocumentExternalActions(channel::MethodChannel channel)
    : m_channel(std::move(channel)) {}

QCoro::Task<std::optional<QString>> DocumentExternalActions::secureRead(QString key) const {
    co_return storedText(m_channel.callHost(QStringLiteral("secureRead"), key));
}

QCoro::Task<> DocumentExternalActions::secureWrite(QString key, QString value) const {
    // The key and value go together as one map argument with the entries "key" and "value".
    m_channel.callHost(QStringLiteral("secureWrite"),
                       QVariantMap{{QStringLiteral("key"), key}, {QStringLiteral("value"), value}});
    co_return;
}

QCoro::Task<> DocumentExternalActions::open(QString path) const {
    m_channel.callHost(QStringLiteral("openFile"), path);
    co_return;
}

QCoro::Task<> DocumentExternalActions::openForEdit(QString path, bool chooseApplication) const {
    m_channel.callHost(chooseApplication ? QStringLiteral("openFileWith") : QStringLiteral("openFile"), path);
    co_return;
}

QCoro::Task<> DocumentExternalActions::printPdf(QString path) const {
    m_channel.callHost(QStringLiteral("printFile"), path);
    co_return;
}

QCoro::Task<qint64> DocumentExternalActions::availableStorageBytes(QString path) const {
    const QVariant bytes = m_channel.callHost(QStringLiteral("availableStorageBytes"), path);
    // A numeric reply converts directly, so an int 4096 gives 4096 and a qint64 above the 32-bit
    // range keeps its full value.
    co_return bytes.isNull() ? 0 : bytes.toLongLong();
}

QList<ExternalEditorOption> DocumentExternalActions::editors(const QString&, bool) const {
    return {ExternalEditorOption{QStringLiteral("desktop.default"), QStringLiteral("Default application")}};
}

}  // namespace pelmar
