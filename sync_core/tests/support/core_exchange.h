// Two devices exchanging through the library's actions only: batches pushed and acknowledged, content
// fetched by resolving the file on the holder and completing the request on the receiver.
#pragma once

#include "support/core_device.h"

namespace pelmar::testing {

// Pushes every batch `from` has for `to`; returns how many changes travelled.
std::size_t push_changes(const Device& from, const Device& to);
// `to` fetches what it asks for from `from` and places it; returns how many were placed.
std::size_t fetch_content(const Device& to, const Device& from);
// Both ways until nothing moves (fails the test when the devices never become quiet).
void exchange_until_quiet(const Device& a, const Device& b);

}  // namespace pelmar::testing
