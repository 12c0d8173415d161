// The directory-change notifier of a watched root.
//
// One notifier watches a folder tree and sends every change, or every problem it meets, into an
// unbounded channel in the order it learns of them; nothing is filtered here. Folders that appear
// inside the tree (created or moved in) are watched as they appear, and what they already hold by then
// is reported as created, so that nothing written into a new folder before its watch existed is missed.
// A lost notification is never silent: a full kernel queue and the per-user watch limit are reported
// as errors, after which the owner rescans.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "engine/support/channel.h"

namespace pelmar::watcher {

enum class NotifyKind { create, remove, modify };

// What a modification changed; a rename reports the old name, the new name, or both.
enum class ModifyKind { none, data, metadata, name_to, name_from, name_both };

struct NotifyEvent {
    NotifyKind kind = NotifyKind::modify;
    ModifyKind modify = ModifyKind::none;  // none unless kind is modify
    bool folder = false;                   // the item is a folder (as far as the notification says)
    // Absolute paths; a rename with both names holds the old path, then the new one.
    std::vector<std::filesystem::path> paths;

    // The kind as text, sub-kinds in parentheses: "Create(File)", "Remove(Folder)", "Modify(Data)",
    // "Modify(Metadata)", "Modify(Name(To))", "Modify(Name(From))", "Modify(Name(Both))".
    std::string raw_kind() const;
};

struct NotifyError {
    std::string message;
    std::vector<std::filesystem::path> paths;  // the paths it concerns, when known
};

using NotifyResult = std::variant<NotifyEvent, NotifyError>;
using NotifySender = channel::Sender<NotifyResult>;
using NotifyReceiver = channel::Receiver<NotifyResult>;

class NotifyWatcher {
  public:
    virtual ~NotifyWatcher() = default;

    // Watches `root` and every folder below it; links are not followed. Throws std::system_error when
    // the root cannot be watched or the watch limit is reached while registering the tree. A folder
    // below the root that cannot be watched for another reason is reported on the channel instead.
    virtual void watch_recursive(const std::filesystem::path& root) = 0;
};

// Starts a notifier that sends into `sender` (a send to a closed channel is dropped). Destroying the
// notifier stops it; no result is sent afterwards. Throws std::system_error.
std::unique_ptr<NotifyWatcher> create_notify_watcher(NotifySender sender);

}  // namespace pelmar::watcher
