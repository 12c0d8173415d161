/*
 * Turns this PC's advertised folder roots and its phone backup settings into JSON objects for the
 * server's mobile-provider endpoint.
 */
#include "api/provider_capabilities.h"

namespace pelmar {

// Only the id, name and the two counts vary. The provider type and the four access flags are
// fixed, so every root is advertised as a writable directory.
OrderedJson ProviderRootCapability::toJson() const {
    return OrderedJson::object({
        {QStringLiteral("rootId"), rootId},
        {QStringLiteral("name"), name},
        {QStringLiteral("fileCount"), fileCount},
        {QStringLiteral("totalSize"), totalSize},
        {QStringLiteral("providerType"), "directory"},
        {QStringLiteral("readOnly"), false},
        {QStringLiteral("canUpload"), true},
        {QStringLiteral("canEdit"), true},
        {QStringLiteral("canDelete"), true},
    });
}

OrderedJson MobileBackupCapability::toJson() const {
    // The phone ids are written as a string array.
    return OrderedJson::object({
        {QStringLiteral("enabled"), enabled},
        {QStringLiteral("sourceDeviceIds"), OrderedJson::stringArray(sourceDeviceIds)},
        {QStringLiteral("destinationLabel"), destinationLabel},
    });
}

}  // namespace pelmar
