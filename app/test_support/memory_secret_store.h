// A device's secret store held in memory, for devices that have no host program to keep their
// keys: the other devices of a test, and the benchmarks. Copies of one store share its values.
#pragma once

#include <QCoroTask>
#include <QHash>
#include <QString>
#include <memory>
#include <optional>

#include "peer/e2ee_key_manager.h"

namespace pelmar::testing {

// The store over `values`, which a test may read to see what the device stored.
inline E2eeSecretStore memorySecretStore(
    std::shared_ptr<QHash<QString, QString>> values = std::make_shared<QHash<QString, QString>>()) {
    return E2eeSecretStore{[values](QString key) -> QCoro::Task<std::optional<QString>> {
                               if (values->contains(key)) {
                                   co_return values->value(key);
                               }
                               co_return std::nullopt;
                           },
                           [values](QString key, QString value) -> QCoro::Task<> {
                               values->insert(key, value);
                               co_return;
                           }};
}

}  // namespace pelmar::testing
