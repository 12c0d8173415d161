/*
 * Forwards each read and write unchanged to the secure storage calls of the held
 * DocumentExternalActions, so its results and its errors are exactly theirs.
 */
#include "platform/platform_secure_key_store.h"

namespace pelmar {

PlatformSecureKeyStore::PlatformSecureKeyStore(DocumentExternalActions actions)
    : m_actions(std::move(actions)) {}

QCoro::Task<std::optional<QString>> PlatformSecureKeyStore::read(QString key) const {
    co_return co_await m_actions.secureRead(std::move(key));
}

QCoro::Task<> PlatformSecureKeyStore::write(QString key, QString value) const {
    co_await m_actions.secureWrite(std::move(key), std::move(value));
}

}  // namespace pelmar
