// Background placement of large fetched files. Checking a staged file means reading all of it (BLAKE3),
// and across file systems copying it too; for a file above 64 MiB that would hold the caller's thread
// (the application's UI loop) for seconds. Such a request becomes "placing" and the call returns at
// once: a worker thread moves the file into the root's staging folder and hashes it without the call
// lock, then, under the lock like any call, places it exactly as a small file is placed.
//
// The request row stays the item's request while it is "placing", so an event that arrives meanwhile
// still meets it: when that event replaces the request, the worker finds its row gone and drops the
// content it prepared. A failure sets the request back to "pending" (it is fetched again); a request
// left "placing" by an earlier process goes back to "pending" too.
#include <fcntl.h>
#include <sys/stat.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "core.h"
#include "engine/support/durable_file.h"
#include "engine/history/file_copy.h"
#include "engine/index/root_config.h"
#include "engine/history/trash.h"
#include "engine/support/uuid.h"

namespace pelmar::sync_core {
namespace {

constexpr std::uint64_t copy_reserve_bytes = 64ull * 1024 * 1024;

struct Job {
    fs::path database_path;
    std::string root_id;
    fs::path root_path;
    std::string request_id;
    std::string hash;
    std::int64_t size = 0;
    fs::path staged;
};

struct Worker {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Job> queue;
    std::set<std::string> in_flight;  // database path + "\n" + request id
    bool running = false;
};

Worker& worker() {
    static auto* instance = new Worker();  // never destroyed: the thread may outlive static destruction
    return *instance;
}

std::string flight_key(const fs::path& database_path, const std::string& request_id) {
    return database_path.string() + "\n" + request_id;
}

void remove_quietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

// The staged file moved (or, from another file system, copied) into the root's staging folder, with the
// BLAKE3 of what now lies there; none when it could not be.
struct Prepared {
    fs::path path;
    std::string hash;
};
std::optional<Prepared> prepare(const Job& job, std::string& problem) {
    try {
        const fs::path folder = job.root_path / ".pelmar-staging";
        fs::create_directories(folder);
        const fs::path target = folder / (uuid::new_v4() + ".tmp");
        if (::rename(job.staged.c_str(), target.c_str()) == 0) {
            // A fresh time, so the staging folder's sweep of day-old leftovers never takes it mid-way.
            ::utimensat(AT_FDCWD, target.c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
            return Prepared{target, hash_file(target)};
        }
        if (errno != EXDEV) {
            problem = "cannot move " + job.staged.string() + ": " + std::strerror(errno);
            return std::nullopt;
        }
        const auto free_bytes = database::available_space(folder.string());
        if (free_bytes && *free_bytes < static_cast<std::uint64_t>(job.size) + copy_reserve_bytes) {
            problem = "not enough free space to place the file";
            return std::nullopt;
        }
        const auto hash = file_copy::copy_file_content(job.staged, target, file_copy::Hash::blake3);
        remove_quietly(job.staged);
        return Prepared{target, hash.value_or("")};
    } catch (const std::exception& error) {
        problem = error.what();
        return std::nullopt;
    }
}

// Writes a file's content to disk now, so the placement's own flush under the call lock finds nothing
// left to write.
void flush(const fs::path& path) {
    durable_file::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0 || ::fsync(fd.get()) != 0) {
        throw std::system_error(errno, std::generic_category(), "flush " + path.string());
    }
}

// The protected copy the placement will keep, made and flushed beside the prepared content.
std::optional<fs::path> prepare_protection(const fs::path& prepared) {
    try {
        const fs::path copy = prepared.parent_path() / (uuid::new_v4() + ".tmp");
        file_copy::copy_file_content(prepared, copy);
        flush(copy);
        flush(prepared);
        return copy;
    } catch (const std::exception&) {
        return std::nullopt;  // the placement copies the file itself
    }
}

void back_to_pending(Context& context, const Job& job) {
    context.db
        .prepare(
            "UPDATE sync_content_requests SET status = 'pending', updated_at_ms = ?3 WHERE root_id = ?1 AND "
            "id = ?2 AND status = 'placing'")
        .bind(1, job.root_id)
        .bind(2, job.request_id)
        .bind(3, database::now_ms())
        .run();
}

void place(const Job& job) {
    std::string problem;
    const auto prepared = prepare(job, problem);
    const bool matches = prepared && regular_file(prepared->path) &&
                         static_cast<std::int64_t>(regular_file(prepared->path)->size) == job.size &&
                         prepared->hash == job.hash;
    if (prepared && !matches) {
        remove_quietly(prepared->path);  // never placed: the next fetch brings the content again
    }
    const std::optional<fs::path> protection = matches ? prepare_protection(prepared->path) : std::nullopt;
    run_as_call(job.database_path, [&](Context& context) {
        const auto request = request_by_id(context.db, job.root_id, job.request_id);
        const bool current =
            request && request->status == "placing" && request->hash == job.hash && request->size == job.size;
        const auto drop_protection = [&] {
            if (protection) {
                remove_quietly(*protection);
            }
        };
        if (!current || !matches) {
            if (prepared) {
                remove_quietly(prepared->path);
            }
            drop_protection();
            if (request && request->status == "placing") {
                back_to_pending(context, job);
            }
            return;
        }
        try {
            const Root root = enabled_root(context, job.root_id);
            const Collection collection = require_collection(context.db, root.id);
            context.prepared_protection = protection;
            place_content(context, root, collection, *request, prepared->path);
            drop_protection();  // unused when the content went elsewhere (a conflict copy)
        } catch (...) {
            remove_quietly(prepared->path);
            drop_protection();
            back_to_pending(context, job);
            throw;
        }
    });
}

void run_worker() {
    Worker& w = worker();
    for (;;) {
        Job job;
        {
            std::unique_lock lock(w.mutex);
            if (w.queue.empty()) {
                w.running = false;
                return;
            }
            job = std::move(w.queue.front());
            w.queue.pop_front();
        }
        try {
            place(job);
        } catch (...) {
            // The request went back to "pending"; its content is fetched again.
        }
        std::lock_guard lock(w.mutex);
        w.in_flight.erase(flight_key(job.database_path, job.request_id));
    }
}

}  // namespace

bool needs_background_placement(std::int64_t size) {
    return size > background_placement_bytes;
}

void start_background_placement(Context& context, const Root& root, const RequestRow& request,
                                const fs::path& staged) {
    context.db
        .prepare(
            "UPDATE sync_content_requests SET status = 'placing', updated_at_ms = ?3 WHERE root_id = ?1 AND "
            "id = ?2")
        .bind(1, root.id)
        .bind(2, request.id)
        .bind(3, database::now_ms())
        .run();
    Worker& w = worker();
    std::lock_guard lock(w.mutex);
    w.in_flight.insert(flight_key(context.database_path, request.id));
    w.queue.push_back(
        Job{context.database_path, root.id, root.path, request.id, request.hash, request.size, staged});
    if (!w.running) {
        w.running = true;
        std::thread(run_worker).detach();
    }
}

void protect_placed_content(Context& context, const Root& root, const std::string& item_id,
                            const fs::path& placed) {
    if (const auto prepared = std::exchange(context.prepared_protection, std::nullopt)) {
        try {
            const fs::path target = trash::protection_path(root.path, item_id);
            fs::create_directories(target.parent_path());
            durable_file::commit(*prepared, target, durable_file::Existing::replace);
            return;
        } catch (const std::exception&) {
            remove_quietly(*prepared);
        }
    }
    trash::protect_file(root.path, item_id, placed);
}

void release_abandoned_placements(Context& context, const Root& root) {
    const std::vector<std::string> placing =
        root_texts(context.db,
                   "SELECT id FROM sync_content_requests WHERE root_id = ?1 AND status = 'placing'", root.id);
    Worker& w = worker();
    for (const auto& id : placing) {
        {
            std::lock_guard lock(w.mutex);
            if (w.in_flight.contains(flight_key(context.database_path, id))) {
                continue;
            }
        }
        back_to_pending(context, Job{context.database_path, root.id, root.path, id, "", 0, {}});
    }
}

}  // namespace pelmar::sync_core
