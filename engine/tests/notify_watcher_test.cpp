/*
 * Runs the recursive notifier against a temporary root and checks what it reports through a
 * channel. SetUp creates the root, hands the channel's sender to `create_notify_watcher` and
 * watches the root, keeping the receiver in the fixture. Each test then changes files inside or
 * outside the root and waits with `await` for a matching `NotifyEvent` or `NotifyError`.
 * Everything received along the way is kept in `seen`, so `seen_below` can later show that nothing
 * arrived for a folder that should be forgotten. The last two tests cover the channel on its own
 * and a failing watch start.
 */
#include "engine/notify/notify_watcher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "support/index_fixture.h"

namespace pelmar::watcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class NotifyWatcherTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(root());
        // Only the sender goes to the notifier, so destroying the notifier drops the last sender
        // and disconnects `events`, as the destruction test expects.
        auto [sender, receiver] = channel::make_channel<NotifyResult>();
        events = std::move(receiver);
        notifier = create_notify_watcher(std::move(sender));
        // The root must already exist here, because watching a missing folder throws
        // `std::system_error`.
        notifier->watch_recursive(root());
    }

    fs::path root() const { return temp / "root"; }
    // The root's parent, so renames between the two cross the watched tree's edge while staying
    // inside one temporary folder.
    fs::path outside() const { return temp.path(); }

    void write(const fs::path& path, const std::string& content = "x") {
        fs::create_directories(path.parent_path());
        // The temporary stream is closed at the end of the statement, so the file is created and
        // then written, which is why the first test expects `Create(File)` followed by
        // `Modify(Data)`.
        std::ofstream(path, std::ios::binary) << content;
    }

    // Receives until an event satisfies `match`; everything received on the way is kept in `seen`.
    std::optional<NotifyResult> await(const std::function<bool(const NotifyResult&)>& match,
                                      std::chrono::milliseconds deadline = 10s) {
        const auto until = std::chrono::steady_clock::now() + deadline;
        while (std::chrono::steady_clock::now() < until) {
            NotifyResult item;
            // Short 50 ms waits let the loop recheck the deadline; a timed-out or disconnected
            // receive just loops again until the deadline.
            if (events.receive_for(item, 50ms) == channel::ReceiveStatus::received) {
                // Non-matching items are recorded too, so later checks see every result received
                // so far.
                seen.push_back(item);
                if (match(item)) {
                    return item;
                }
            }
        }
        return std::nullopt;
    }

    std::optional<NotifyResult> await_event(const std::string& raw_kind, std::vector<fs::path> paths,
                                            std::chrono::milliseconds deadline = 10s) {
        return await(
            [&](const NotifyResult& item) {
                const auto* event = std::get_if<NotifyEvent>(&item);
                // Errors never match; paths are compared as a whole ordered vector, so a rename
                // inside the tree must list the old path and then the new one.
                return event != nullptr && event->raw_kind() == raw_kind && event->paths == paths;
            },
            deadline);
    }

    // Whether anything received names a path at or below `folder`.
    bool seen_below(const fs::path& folder) const {
        const std::string prefix = folder.string();
        for (const auto& item : seen) {
            // Both alternatives carry paths, so errors count as well as events.
            const auto& paths = std::holds_alternative<NotifyEvent>(item) ? std::get<NotifyEvent>(item).paths
                                                                          : std::get<NotifyError>(item).paths;
            for (const auto& path : paths) {
                // A plain text prefix test: "root/renamedX" would also count as below
                // "root/renamed".
                if (path.string().rfind(prefix, 0) == 0) {
                    return true;
                }
            }
        }
        return false;
    }

    // Members are destroyed in reverse order, so the notifier stops before the temporary folder is
    // removed.
    testing::TempFolder temp;
    NotifyReceiver events;
    std::unique_ptr<NotifyWatcher> notifier;
    std::vector<NotifyResult> seen;
};

TEST_F(NotifyWatcherTest, ReportsCreationChangeAndRemovalOfFilesAndFolders) {
    const auto file = root() / "a.txt";
    write(file, "one");
    EXPECT_TRUE(await_event("Create(File)", {file}));
    EXPECT_TRUE(await_event("Modify(Data)", {file}));
    // Only the permission bits change here, so the expected report is metadata, not data.
    fs::permissions(file, fs::perms::owner_read);
    EXPECT_TRUE(await_event("Modify(Metadata)", {file}));
    fs::remove(file);
    EXPECT_TRUE(await_event("Remove(File)", {file}));

    const auto folder = root() / "sub";
    fs::create_directory(folder);
    EXPECT_TRUE(await_event("Create(Folder)", {folder}));
    fs::remove(folder);
    EXPECT_TRUE(await_event("Remove(Folder)", {folder}));
}

TEST_F(NotifyWatcherTest, PairsRenamesInsideTheTreeAndReportsMovesAcrossItsEdge) {
    write(root() / "a.txt");
    write(outside() / "incoming.txt");
    // Waiting for this write lets the watcher catch up before the renames; `incoming.txt` lies
    // outside and yields no event.
    ASSERT_TRUE(await_event("Modify(Data)", {root() / "a.txt"}));

    fs::rename(root() / "a.txt", root() / "b.txt");
    // A rename within the tree arrives as one event naming both paths; a move out names only the
    // old path, and a move in only the new one.
    EXPECT_TRUE(await_event("Modify(Name(Both))", {root() / "a.txt", root() / "b.txt"}));
    fs::rename(root() / "b.txt", outside() / "b.txt");
    EXPECT_TRUE(await_event("Modify(Name(From))", {root() / "b.txt"}));
    fs::rename(outside() / "incoming.txt", root() / "incoming.txt");
    EXPECT_TRUE(await_event("Modify(Name(To))", {root() / "incoming.txt"}));
}

TEST_F(NotifyWatcherTest, NewFoldersAreWatchedAndNothingWrittenBeforeTheirWatchIsMissed) {
    // Written straight after the folders appear, before the notifier can have added their watches.
    const auto early = root() / "new" / "deep" / "early.txt";
    // `write` creates `new/deep` and the file in one go, so the file usually appears before any
    // watch on `deep` can exist; it must still be reported.
    write(early, "early");
    EXPECT_TRUE(await_event("Create(File)", {early}));

    const auto later = root() / "new" / "deep" / "later.txt";
    write(later);
    EXPECT_TRUE(await_event("Create(File)", {later}));

    // A folder moved in from outside brings its contents along, and is watched from then on.
    write(outside() / "parcel" / "inner" / "p.txt");
    fs::rename(outside() / "parcel", root() / "parcel");
    // The moved-in folder's existing file is expected as `Create(File)`, so contents brought in by
    // a move are reported as creations.
    EXPECT_TRUE(await_event("Create(File)", {root() / "parcel" / "inner" / "p.txt"}));
    write(root() / "parcel" / "inner" / "q.txt");
    EXPECT_TRUE(await_event("Create(File)", {root() / "parcel" / "inner" / "q.txt"}));
}

TEST_F(NotifyWatcherTest, RenamedFoldersReportTheirNewPathsAndFoldersMovedOutAreForgotten) {
    fs::create_directories(root() / "old" / "deep");
    ASSERT_TRUE(await_event("Create(Folder)", {root() / "old" / "deep"}));

    fs::rename(root() / "old", root() / "renamed");
    ASSERT_TRUE(await_event("Modify(Name(Both))", {root() / "old", root() / "renamed"}));
    const auto inside = root() / "renamed" / "deep" / "f.txt";
    write(inside);
    EXPECT_TRUE(await_event("Create(File)", {inside}));

    fs::rename(root() / "renamed", outside() / "gone");
    ASSERT_TRUE(await_event("Modify(Name(From))", {root() / "renamed"}));
    // Cleared so `seen_below` only judges what arrives after the folder left the tree.
    seen.clear();
    write(outside() / "gone" / "deep" / "g.txt");
    const auto marker = root() / "marker.txt";
    // Written after `g.txt`, so receiving the marker's event bounds the wait: a report for the
    // moved-away folder would be expected to be in `seen` by then.
    write(marker);
    ASSERT_TRUE(await_event("Create(File)", {marker}));
    EXPECT_FALSE(seen_below(root() / "renamed"));
    EXPECT_FALSE(seen_below(outside() / "gone"));
}

TEST_F(NotifyWatcherTest, FoldersMovedBeforeTheirWatchIsAddedAreWatchedUnderTheirNewPath) {
    // Each folder is renamed straight after it appears, so the notifier mostly learns of it under a name
    // that is already gone; its tree must still be watched once the rename is read.
    std::set<fs::path> missing;
    // Twenty folders widen the race between a folder appearing and its watch being added.
    for (int i = 0; i < 20; ++i) {
        const auto made = root() / ("made" + std::to_string(i));
        const auto moved = root() / ("moved" + std::to_string(i));
        fs::create_directories(made / "sub");
        fs::rename(made, moved);
        missing.insert(moved / "sub" / "f.txt");
    }
    for (const auto& file : missing) {
        write(file);
    }
    // Each reported creation is struck off `missing`, and waiting stops once all are seen or the
    // default 10 s deadline passes.
    await([&](const NotifyResult& item) {
        const auto* event = std::get_if<NotifyEvent>(&item);
        if (event != nullptr && event->raw_kind() == "Create(File)") {
            missing.erase(event->paths.front());
        }
        return missing.empty();
    });
    EXPECT_TRUE(missing.empty()) << missing.size() << " files were not reported, such as "
                                 << (missing.empty() ? fs::path() : *missing.begin());
}

TEST_F(NotifyWatcherTest, LosingTheRootIsAnError) {
    fs::remove(root());
    const auto error =
        await([](const NotifyResult& item) { return std::holds_alternative<NotifyError>(item); });
    ASSERT_TRUE(error.has_value());
    // The error must name the lost root in its message.
    EXPECT_NE(std::get<NotifyError>(*error).message.find(root().string()), std::string::npos);
}

TEST_F(NotifyWatcherTest, DestroyingTheNotifierClosesItsChannel) {
    // Destroys the notifier and with it the only sender.
    notifier.reset();
    NotifyResult item;
    EXPECT_EQ(events.receive_for(item, 5s), channel::ReceiveStatus::disconnected);
}

TEST(ChannelTest, DeliversWhatWasQueuedBeforeReportingTheSendersGone) {
    auto [sender, receiver] = channel::make_channel<int>();
    {
        // A copy shares the channel; dropping it does not disconnect while the original sender
        // lives.
        const auto copy = sender;
        EXPECT_TRUE(copy.send(1));
    }
    EXPECT_TRUE(sender.send(2));
    int value = 0;
    EXPECT_EQ(receiver.receive_for(value, 10ms), channel::ReceiveStatus::received);
    EXPECT_EQ(value, 1);
    EXPECT_EQ(receiver.receive_for(value, 10ms), channel::ReceiveStatus::received);
    EXPECT_EQ(value, 2);
    // An empty queue with a live sender times out rather than reporting disconnection.
    EXPECT_EQ(receiver.receive_for(value, 10ms), channel::ReceiveStatus::timed_out);

    EXPECT_TRUE(sender.send(3));
    { const auto gone = std::move(sender); }
    // Items queued before the last sender went away are still delivered; only afterwards does
    // `receive_for` report `disconnected`.
    EXPECT_EQ(receiver.try_receive(), 3);
    EXPECT_EQ(receiver.receive_for(value, 10s), channel::ReceiveStatus::disconnected);

    auto [orphan, closed] = channel::make_channel<int>();
    { const auto dropped = std::move(closed); }
    // With the receiver gone, `send` fails and returns false.
    EXPECT_FALSE(orphan.send(4));
}

TEST(NotifyWatcherStartTest, WatchingAMissingFolderFails) {
    testing::TempFolder temp;
    auto [sender, receiver] = channel::make_channel<NotifyResult>();
    auto notifier = create_notify_watcher(std::move(sender));
    EXPECT_THROW(notifier->watch_recursive(temp / "missing"), std::system_error);
}

}  // namespace
}  // namespace pelmar::watcher
