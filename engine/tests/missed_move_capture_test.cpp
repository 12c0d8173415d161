// A move the sync engine made itself, reported as a user's move because its marker had already expired:
// the item stands at the new path already, so capture completes the operation without an event, and the
// root's later operations are captured as usual.
#include <gtest/gtest.h>

#include "support/capture_fixture.h"
#include "support/index_fixture.h"
#include "engine/capture/sync_protocol.h"

namespace pelmar::sync_protocol {
namespace {

namespace fs = std::filesystem;

TEST(MissedMoveCaptureTest, EngineMoveReportedAsAUserMoveCompletesWithoutAnEventOrABlock) {
    testing::CaptureRoot root;
    auto connection = root.open();
    root.add_collection(connection);
    root.write("a.txt", "alpha");
    root.index_file(connection, "a.txt");
    root.add_operation(connection, "create", "a.txt");
    ASSERT_EQ(capture_ready_operations(connection, root.root_id), 1u);

    // The engine renames the file and its entry; the watcher reports the rename as the user's.
    fs::rename(root.root() / "a.txt", root.root() / "b.txt");
    connection.exec("UPDATE sync_entries SET relative_path = 'b.txt', path_key = 'b.txt'");
    root.index_file(connection, "b.txt");
    const std::string move =
        root.add_operation(connection, "move", "b.txt", "file", "user", std::string("a.txt"));
    root.write("c.txt", "charlie");
    root.index_file(connection, "c.txt");
    root.add_operation(connection, "create", "c.txt");

    EXPECT_EQ(capture_ready_operations(connection, root.root_id), 1u);  // only c.txt makes an event
    EXPECT_EQ(testing::query_text(
                  connection, "SELECT status || ' ' || stage FROM sync_operations WHERE id = '" + move + "'"),
              "completed applied");
    EXPECT_EQ(testing::query_int(connection, "SELECT COUNT(*) FROM sync_entries WHERE is_deleted = 0"), 2);
    EXPECT_EQ(testing::query_int(connection, "SELECT COUNT(*) FROM sync_operations WHERE status = 'blocked'"),
              0);
}

TEST(MissedMoveCaptureTest, MoveOfAnUntrackedFileIsStillANewItem) {
    testing::CaptureRoot root;
    auto connection = root.open();
    root.add_collection(connection);
    root.write("d.txt", "delta");
    root.index_file(connection, "d.txt");
    root.add_operation(connection, "move", "d.txt", "file", "user", std::string("elsewhere.txt"));
    EXPECT_EQ(capture_ready_operations(connection, root.root_id), 1u);
    EXPECT_EQ(testing::query_text(connection, "SELECT operation_kind || ' ' || version FROM sync_change_log"),
              "move 1");
}

}  // namespace
}  // namespace pelmar::sync_protocol
