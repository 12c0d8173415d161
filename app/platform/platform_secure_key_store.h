// The end-to-end key manager's secret store: secure storage through `DocumentExternalActions`.
// Failures of the host reach the caller unchanged.
#pragma once

#include <QCoroTask>
#include <QString>
#include <optional>

#include "platform/document_external_actions.h"

namespace pelmar {

class PlatformSecureKeyStore {
  public:
    // The keys kept through this store; the identity key ends with the device id.
    static constexpr char kIdentityKeyPrefix[] = "pelmar.e2ee.identity.v1.";
    static constexpr char kLanGrantsKey[] = "pelmar.e2ee.lan-grants.v1";
    static constexpr char kFolderRegistryKey[] = "pelmar.e2ee.folder.registry.v1";  // only read

    explicit PlatformSecureKeyStore(DocumentExternalActions actions = DocumentExternalActions());

    QCoro::Task<std::optional<QString>> read(QString key) const;
    // Replaces any earlier value under the key.
    QCoro::Task<> write(QString key, QString value) const;

  private:
    DocumentExternalActions m_actions;
};

}  // namespace pelmar
