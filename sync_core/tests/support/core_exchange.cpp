/*
 * Moves changes and file content between two devices using only library actions, and repeats until
 * a full round moves nothing. Change batches are created, applied and acknowledged in that order,
 * while content is resolved on the source, staged on the receiver and completed there. Every step
 * goes through ok, so any failed action records a test failure.
 */
#include "support/core_exchange.h"

namespace pelmar::testing {

namespace fs = std::filesystem;

std::size_t push_changes(const Device& from, const Device& to) {
    std::size_t moved = 0;
    // At most 20 rounds of up to 256 changes each.
    for (int round = 0; round < 20; ++round) {
        const json batch =
            from.ok("createSyncBatch",
                    {{"rootId", from.root_id()}, {"peerDeviceId", to.device_id()}, {"maxChanges", 256}});
        if (batch["changes"].empty()) {
            break;
        }
        to.ok("applySyncBatch",
              {{"rootId", to.root_id()}, {"peerDeviceId", from.device_id()}, {"syncBatch", batch}});
        from.ok("acknowledgeSyncBatch", {{"rootId", from.root_id()},
                                         {"peerDeviceId", to.device_id()},
                                         {"throughSequence", batch["throughSequence"]}});
        moved += batch["changes"].size();
    }
    return moved;
}

std::size_t fetch_content(const Device& to, const Device& from) {
    std::size_t placed = 0;
    const json requests =
        to.ok("listSyncContentRequests",
              {{"rootId", to.root_id()}, {"onlineDeviceIds", {from.device_id()}}})["requests"];
    for (const auto& request : requests) {
        if (request["selectedSourceDeviceId"] != from.device_id()) {
            continue;
        }
        // The resolve must succeed. Its data's "path" names the file copied into the receiver's
        // staging folder.
        const json file = from.ok("resolveRemoteFile",
                                  {{"rootId", from.root_id()}, {"relativePath", request["relativePath"]}});
        const fs::path staged =
            to.support() / "remote_downloads" / (request["id"].get<std::string>() + ".part");
        fs::create_directories(staged.parent_path());
        fs::copy_file(file["path"].get<std::string>(), staged, fs::copy_options::overwrite_existing);
        to.ok(
            "completeSyncContentRequest",
            {{"rootId", to.root_id()}, {"contentRequestId", request["id"]}, {"stagedPath", staged.string()}});
        ++placed;
    }
    return placed;
}

void exchange_until_quiet(const Device& a, const Device& b) {
    // At most 10 rounds; if work is still moving after that, the test fails.
    for (int round = 0; round < 10; ++round) {
        const std::size_t work =
            push_changes(a, b) + fetch_content(b, a) + push_changes(b, a) + fetch_content(a, b);
        if (work == 0) {
            return;
        }
    }
    ADD_FAILURE() << "the devices did not become quiet";
}

}  // namespace pelmar::testing
