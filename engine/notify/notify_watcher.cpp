#include "engine/notify/notify_watcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "engine/support/paths.h"

namespace pelmar::watcher {

namespace fs = std::filesystem;

std::string NotifyEvent::raw_kind() const {
    const char* item = folder ? "(Folder)" : "(File)";
    switch (kind) {
        case NotifyKind::create:
            return std::string("Create") + item;
        case NotifyKind::remove:
            return std::string("Remove") + item;
        case NotifyKind::modify:
            break;
    }
    switch (modify) {
        case ModifyKind::data:
            return "Modify(Data)";
        case ModifyKind::metadata:
            return "Modify(Metadata)";
        case ModifyKind::name_to:
            return "Modify(Name(To))";
        case ModifyKind::name_from:
            return "Modify(Name(From))";
        case ModifyKind::name_both:
            return "Modify(Name(Both))";
        case ModifyKind::none:
            break;
    }
    return "Modify";
}

namespace {

constexpr std::uint32_t watch_mask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM |
                                     IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR |
                                     IN_DONT_FOLLOW;

// How long the reader waits for the second half of a rename before it reports the first half alone,
// and for the rename that may explain a folder that was gone before it could be watched. The kernel
// queues the two halves one after the other, and on a busy machine the renaming process can lose the
// processor between them for many milliseconds; a half reported alone turns a folder's rename into a
// deletion and a new folder, and another device's edit inside the folder then meets a deletion. Only
// a move out of the tree waits this long: any other event ends the wait at once.
constexpr int rename_pair_wait_ms = 250;

bool is_within(const std::string& path, const std::string& folder) {
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
           path[folder.size()] == '/';
}

bool vanished(int error) {
    return error == ENOENT || error == ENOTDIR;
}

std::string limit_message(const std::string& folder) {
    return "The limit of watched folders (fs.inotify.max_user_watches) is reached; " + folder +
           " is not watched.";
}

NotifyEvent make_event(NotifyKind kind, ModifyKind modify, bool folder, std::vector<fs::path> paths) {
    return NotifyEvent{kind, modify, folder, std::move(paths)};
}

class FdCloser {
  public:
    explicit FdCloser(int fd) : m_fd(fd) {}
    ~FdCloser() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    FdCloser(const FdCloser&) = delete;
    FdCloser& operator=(const FdCloser&) = delete;
    int get() const { return m_fd; }
    int release() {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }

  private:
    int m_fd;
};

class InotifyWatcher final : public NotifyWatcher {
  public:
    explicit InotifyWatcher(NotifySender sender) : m_sender(std::move(sender)) {
        FdCloser inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        if (inotify.get() < 0) {
            const int error = errno;
            throw std::system_error(error, std::generic_category(),
                                    error == EMFILE ? "The limit of change notifiers "
                                                      "(fs.inotify.max_user_instances) is reached"
                                                    : "Cannot create a change notifier");
        }
        FdCloser wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
        if (wake.get() < 0) {
            throw std::system_error(errno, std::generic_category(), "Cannot create a change notifier");
        }
        m_fd = inotify.release();
        m_wake = wake.release();
        try {
            m_reader = std::thread([this] { read_loop(); });
        } catch (...) {
            ::close(m_fd);
            ::close(m_wake);
            throw;
        }
    }

    ~InotifyWatcher() override {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(m_wake, &one, sizeof one);
        m_reader.join();
        ::close(m_fd);
        ::close(m_wake);
    }

    void watch_recursive(const fs::path& root) override {
        std::lock_guard lock(m_mutex);
        m_roots.insert(root.native());
        add_tree(root.native(), /*initial=*/true, nullptr);
    }

  private:
    struct PendingMove {
        std::uint32_t cookie;
        std::string path;
        bool folder;
    };

    void send(NotifyResult result) { m_sender.send(std::move(result)); }

    void send_error(std::string message, std::vector<fs::path> paths) {
        send(NotifyError{std::move(message), std::move(paths)});
    }

    // Watches `top` and the folders below it. While registering a tree (`initial`) the top and the watch
    // limit are fatal; for a folder that appeared later every problem goes to the channel. With `found`,
    // the entries already inside are collected as creations.
    void add_tree(const std::string& top, bool initial, std::vector<NotifyEvent>* found) {
        std::vector<std::string> pending{top};
        while (!pending.empty()) {
            const std::string folder = std::move(pending.back());
            pending.pop_back();
            const int wd = ::inotify_add_watch(m_fd, folder.c_str(), watch_mask);
            if (wd < 0) {
                const int error = errno;
                if (error == ENOSPC) {
                    if (initial) {
                        throw std::system_error(error, std::generic_category(), limit_message(folder));
                    }
                    send_error(limit_message(folder), {folder});
                    return;  // every further watch would fail the same way
                }
                if (initial && folder == top) {
                    throw std::system_error(error, std::generic_category(), "Cannot watch " + folder);
                }
                if (vanished(error)) {
                    m_unwatched.push_back(folder);
                } else {
                    send_error("Cannot watch " + folder + ": " + std::strerror(error), {folder});
                }
                continue;
            }
            remember(wd, folder);
            list_into(folder, pending, found);
        }
    }

    void list_into(const std::string& folder, std::vector<std::string>& pending,
                   std::vector<NotifyEvent>* found) {
        DIR* dir = ::opendir(folder.c_str());
        if (dir == nullptr) {
            if (vanished(errno)) {
                m_unwatched.push_back(folder);
            } else {
                send_error("Cannot list " + folder + ": " + std::strerror(errno), {folder});
            }
            return;
        }
        while (const dirent* entry = ::readdir(dir)) {
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..") {
                continue;
            }
            bool is_folder = entry->d_type == DT_DIR;
            if (entry->d_type == DT_UNKNOWN) {
                struct stat info {};
                is_folder = ::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                            S_ISDIR(info.st_mode);
            }
            const std::string path = paths::child_path(folder, name);
            if (found != nullptr) {
                found->push_back(make_event(NotifyKind::create, ModifyKind::none, is_folder, {path}));
            }
            if (is_folder) {
                pending.push_back(path);
            }
        }
        ::closedir(dir);
    }

    void remember(int wd, const std::string& folder) {
        const auto old = m_wd_path.find(wd);
        if (old != m_wd_path.end()) {
            m_path_wd.erase(old->second);
        }
        m_wd_path[wd] = folder;
        m_path_wd[folder] = wd;
    }

    void forget(int wd) {
        const auto it = m_wd_path.find(wd);
        if (it != m_wd_path.end()) {
            const auto by_path = m_path_wd.find(it->second);
            if (by_path != m_path_wd.end() && by_path->second == wd) {
                m_path_wd.erase(by_path);
            }
            m_wd_path.erase(it);
        }
    }

    // The watched folders at `folder` and below it, in path order.
    std::vector<std::pair<std::string, int>> watches_under(const std::string& folder) const {
        std::vector<std::pair<std::string, int>> result;
        for (auto it = m_path_wd.lower_bound(folder); it != m_path_wd.end(); ++it) {
            if (it->first != folder && !is_within(it->first, folder)) {
                if (it->first.compare(0, folder.size(), folder) != 0) {
                    break;  // past every path that starts with `folder`
                }
                continue;  // a sibling such as "<folder>-2" sorts among the children
            }
            result.push_back(*it);
        }
        return result;
    }

    // A folder renamed inside the tree keeps its watches; only their paths change.
    void rename_watches(const std::string& from, const std::string& to) {
        for (const auto& [path, wd] : watches_under(from)) {
            const std::string renamed = to + path.substr(from.size());
            m_path_wd.erase(path);
            m_wd_path[wd] = renamed;
            m_path_wd[renamed] = wd;
        }
    }

    // Notifications are read after the fact: a folder that appeared may have been renamed, itself or
    // through a parent, before its watch could be added or its entries listed. The rename is still in
    // the queue; once it is read, the folders missed under the old name are watched under the new one.
    void watch_unwatched_moved(const std::string& from, const std::string& to) {
        std::vector<std::string> moved;
        std::erase_if(m_unwatched, [&](const std::string& path) {
            if (path != from && !is_within(path, from)) {
                return false;
            }
            moved.push_back(to + path.substr(from.size()));
            return true;
        });
        for (const auto& path : moved) {
            folder_appeared(path);
        }
    }

    // A folder moved out of the tree: its watches would report paths that no longer exist here.
    void drop_watches(const std::string& folder) {
        for (const auto& [path, wd] : watches_under(folder)) {
            ::inotify_rm_watch(m_fd, wd);
            forget(wd);
        }
    }

    void flush_pending_move() {
        if (!m_pending_from) {
            return;
        }
        const PendingMove move = std::move(*m_pending_from);
        m_pending_from.reset();
        if (move.folder) {
            drop_watches(move.path);
        }
        send(make_event(NotifyKind::modify, ModifyKind::name_from, move.folder, {move.path}));
    }

    void folder_appeared(const std::string& path) {
        std::vector<NotifyEvent> found;
        add_tree(path, /*initial=*/false, &found);
        for (auto& event : found) {
            send(std::move(event));
        }
    }

    void handle(const inotify_event& event) {
        const bool pairs_with_pending =
            (event.mask & IN_MOVED_TO) && m_pending_from && m_pending_from->cookie == event.cookie;
        if (!pairs_with_pending) {
            flush_pending_move();
        }
        if (event.mask & IN_Q_OVERFLOW) {
            send_error("Change notifications were lost because the notification queue overflowed.", {});
            return;
        }
        const auto it = m_wd_path.find(event.wd);
        if (it == m_wd_path.end()) {
            return;  // a watch that was dropped meanwhile
        }
        const std::string folder = it->second;
        if (event.mask & IN_IGNORED) {
            forget(event.wd);
            return;
        }
        if (event.mask & IN_UNMOUNT) {
            send_error("The file system holding " + folder + " was unmounted.", {folder});
            return;
        }
        if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
            // For any folder but a root the parent reports the same change by name.
            if (m_roots.count(folder) != 0) {
                send_error("The watched folder " + folder + " was deleted or moved away.", {folder});
            }
            return;
        }
        if (event.len == 0) {
            return;  // a change of the watched folder itself; its parent reports it
        }
        const std::string path = paths::child_path(folder, event.name);
        const bool is_folder = (event.mask & IN_ISDIR) != 0;

        if (event.mask & IN_MOVED_FROM) {
            m_pending_from = PendingMove{event.cookie, path, is_folder};
        } else if (event.mask & IN_MOVED_TO) {
            if (pairs_with_pending) {
                const std::string from = std::move(m_pending_from->path);
                m_pending_from.reset();
                if (is_folder) {
                    rename_watches(from, path);
                }
                send(make_event(NotifyKind::modify, ModifyKind::name_both, is_folder, {from, path}));
                if (is_folder) {
                    watch_unwatched_moved(from, path);
                }
            } else {
                send(make_event(NotifyKind::modify, ModifyKind::name_to, is_folder, {path}));
                if (is_folder) {
                    folder_appeared(path);
                }
            }
        } else if (event.mask & IN_CREATE) {
            send(make_event(NotifyKind::create, ModifyKind::none, is_folder, {path}));
            if (is_folder) {
                folder_appeared(path);
            }
        } else if (event.mask & IN_DELETE) {
            send(make_event(NotifyKind::remove, ModifyKind::none, is_folder, {path}));
        } else if (event.mask & IN_MODIFY) {
            send(make_event(NotifyKind::modify, ModifyKind::data, is_folder, {path}));
        } else if (event.mask & IN_ATTRIB) {
            send(make_event(NotifyKind::modify, ModifyKind::metadata, is_folder, {path}));
        }
    }

    void read_loop() {
        alignas(inotify_event) char buffer[64 * 1024];
        for (;;) {
            pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_wake, POLLIN, 0}};
            int timeout = -1;
            {
                std::lock_guard lock(m_mutex);
                if (m_pending_from || !m_unwatched.empty()) {
                    timeout = rename_pair_wait_ms;
                }
            }
            const int ready = ::poll(fds, 2, timeout);
            if (ready < 0) {
                if (errno == EINTR) {
                    continue;
                }
                send_error(std::string("Change notifications stopped: ") + std::strerror(errno), {});
                return;
            }
            if (fds[1].revents != 0) {
                return;
            }
            if (ready == 0) {
                // The queue stayed empty: every rename made before a missed watch has been read.
                std::lock_guard lock(m_mutex);
                flush_pending_move();
                m_unwatched.clear();
                continue;
            }
            const ssize_t length = ::read(m_fd, buffer, sizeof buffer);
            if (length < 0) {
                if (errno == EAGAIN || errno == EINTR) {
                    continue;
                }
                send_error(std::string("Change notifications stopped: ") + std::strerror(errno), {});
                return;
            }
            std::lock_guard lock(m_mutex);
            for (ssize_t offset = 0; offset < length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
                handle(*event);
                offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

    NotifySender m_sender;
    int m_fd = -1;
    int m_wake = -1;
    std::mutex m_mutex;
    std::unordered_map<int, std::string> m_wd_path;
    std::map<std::string, int> m_path_wd;
    std::set<std::string> m_roots;
    std::optional<PendingMove> m_pending_from;
    std::vector<std::string> m_unwatched;  // folders gone before they could be watched or listed
    std::thread m_reader;
};

}  // namespace

std::unique_ptr<NotifyWatcher> create_notify_watcher(NotifySender sender) {
    return std::make_unique<InotifyWatcher>(std::move(sender));
}

}  // namespace pelmar::watcher
