/*
 * Runs a folder watch against real temporary folders and checks which events arrive for a change,
 * in what order and with which paths. The watcher's callback appends to events under a mutex and
 * wakes the test, which compares events as short text relative to the root. Silence proves nothing
 * by itself, so settle creates a marker file and waits for it, which lets a test check that an
 * event did not come. Tests that need a slow or stuck callback set block_callbacks before start,
 * since the callback reads it without a lock.
 */
#include "platform/folder_watch.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace qalo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = FolderChangeKind;

// Appends, and creates the file if needed; empty text creates it without writing. The stream is
// closed on return, so the close event follows too.
void write_file(const fs::path& path, const std::string& text = "x") {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << text;
}

std::string kind_name(Kind kind) {
    switch (kind) {
        case Kind::created: return "created";
        case Kind::removed: return "removed";
        case Kind::renamed: return "renamed";
        case Kind::modified: return "modified";
        case Kind::other: break;
    }
    return "other";
}

// "created a.txt", "renamed a.txt -> b.txt": paths relative to the root, for readable failures.
std::string describe(const FolderWatchEvent& event, const fs::path& root) {
    if (event.error) return "error " + *event.error;
    std::string text = kind_name(event.kind);
    for (std::size_t i = 0; i < event.paths.size(); ++i) {
        text += (i == 0 ? " " : " -> ") + event.paths[i].lexically_relative(root).string();
    }
    return text;
}

class FolderWatchTest : public ::testing::Test {
protected:
    FolderWatchTest() : root(dir / "root"), outside(dir / "outside") {
        fs::create_directories(root);
        fs::create_directories(outside);
    }

    void start() {
        watch = start_folder_watch(root, [this](const FolderWatchEvent& event) {
            // Runs before the mutex is taken, so a callback held up here does not stop the test
            // from reading events, and the event is counted only once the hook returns.
            if (block_callbacks) block_callbacks(event);
            std::lock_guard lock(mutex);
            events.push_back(event);
            changed.notify_all();
        });
    }

    bool wait_until(const std::function<bool(const std::vector<FolderWatchEvent>&)>& done) {
        std::unique_lock lock(mutex);
        // Checks done once before waiting, so events that came earlier are not missed, and gives
        // up after 5 seconds with false. done runs with mutex held and must not lock it again.
        return changed.wait_for(lock, 5s, [&] { return done(events); });
    }

    bool wait_for(const std::string& description) {
        std::size_t scanned = 0;  // bursts deliver thousands of events; look at each once
        return wait_until([&](const auto& seen) {
            for (; scanned < seen.size(); ++scanned) {
                if (describe(seen[scanned], root) == description) return true;
            }
            return false;
        });
    }

    // Waits for all of `wanted` to arrive; returns those that did not.
    std::set<std::string> missing(std::set<std::string> wanted) {
        std::size_t scanned = 0;
        wait_until([&](const auto& seen) {
            for (; scanned < seen.size(); ++scanned) wanted.erase(describe(seen[scanned], root));
            return wanted.empty();
        });
        return wanted;
    }

    // Events are delivered in order, so once a fresh marker's creation arrives everything
    // before it has too. Returns what came before, without the marker's own events; a run
    // of identical events counts once (a write and its close may come in separate reads).
    std::vector<std::string> settle() {
        // The counter gives each marker a new name within a test, so an older marker's event
        // cannot end the wait.
        const fs::path marker = root / ("marker-" + std::to_string(markers++));
        write_file(marker, "");
        const std::string wanted = "created " + marker.filename().string();
        EXPECT_TRUE(wait_for(wanted)) << "the marker never arrived";
        // Taken only after wait_for has released the same mutex, which is not recursive.
        std::lock_guard lock(mutex);
        std::vector<std::string> before;
        for (const auto& event : events) {
            const std::string text = describe(event, root);
            // Only neighbours are merged: modified a, modified a becomes one entry, while modified
            // a, created b, modified a stays three.
            if (text.find("marker-") == std::string::npos && (before.empty() || before.back() != text)) {
                before.push_back(text);
            }
        }
        return before;
    }

    std::size_t event_count() {
        std::lock_guard lock(mutex);
        return events.size();
    }

    testing::TempDir dir;
    fs::path root;
    fs::path outside;
    int markers = 0;
    std::function<void(const FolderWatchEvent&)> block_callbacks;
    std::mutex gate;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<FolderWatchEvent> events;
    std::unique_ptr<FolderWatchHandle> watch;  // last: stopped before what its callback touches
};

// before_start prepares the tree before the watch exists, so it must leave no events; change runs
// while watched; expected is the exact sequence, with repeats merged by settle.
struct ChangeCase {
    const char* name;
    std::function<void(const fs::path& root, const fs::path& outside)> before_start;
    std::function<void(const fs::path& root, const fs::path& outside)> change;
    std::vector<std::string> expected;
};

// A rename is reported as one event with both paths only when both ends lie inside the root. From
// the outside in it is a creation, from the inside out a removal, since only one half is visible
// to the watch.
TEST_F(FolderWatchTest, EachChangeIsReportedOnceWithItsKindAndPaths) {
    const auto none = [](const fs::path&, const fs::path&) {};
    const auto file_a = [](const fs::path& root, const fs::path&) { write_file(root / "a.txt"); };
    const std::vector<ChangeCase> cases = {
        {"create a file", none, [](auto& r, auto&) { write_file(r / "a.txt"); }, {"created a.txt", "modified a.txt"}},
        {"append to a file", file_a, [](auto& r, auto&) { write_file(r / "a.txt", "more"); }, {"modified a.txt"}},
        {"change permissions", file_a,
         [](auto& r, auto&) { fs::permissions(r / "a.txt", fs::perms::owner_read); }, {"modified a.txt"}},
        {"delete a file", file_a, [](auto& r, auto&) { fs::remove(r / "a.txt"); }, {"removed a.txt"}},
        {"rename in place", file_a, [](auto& r, auto&) { fs::rename(r / "a.txt", r / "b.txt"); },
         {"renamed a.txt -> b.txt"}},
        {"move into a subfolder",
         [](auto& r, auto&) {
             write_file(r / "a.txt");
             fs::create_directory(r / "sub");
         },
         [](auto& r, auto&) { fs::rename(r / "a.txt", r / "sub" / "a.txt"); }, {"renamed a.txt -> sub/a.txt"}},
        {"move out of the tree", file_a, [](auto& r, auto& o) { fs::rename(r / "a.txt", o / "a.txt"); },
         {"removed a.txt"}},
        {"move into the tree", [](auto&, auto& o) { write_file(o / "a.txt"); },
         [](auto& r, auto& o) { fs::rename(o / "a.txt", r / "a.txt"); }, {"created a.txt"}},
        {"create a folder", none, [](auto& r, auto&) { fs::create_directory(r / "d"); }, {"created d"}},
        {"delete a folder", [](auto& r, auto&) { fs::create_directory(r / "d"); },
         [](auto& r, auto&) { fs::remove(r / "d"); }, {"removed d"}},
        {"rename a folder", [](auto& r, auto&) { fs::create_directory(r / "d"); },
         [](auto& r, auto&) { fs::rename(r / "d", r / "e"); }, {"renamed d -> e"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root);
        fs::create_directories(root);
        fs::remove_all(outside);
        fs::create_directories(outside);
        c.before_start(root, outside);
        {
            std::lock_guard lock(mutex);
            events.clear();
        }
        start();
        c.change(root, outside);
        EXPECT_EQ(settle(), c.expected);
        // Stops the watch so that clearing the folders for the next case is not reported.
        watch.reset();
    }
}

TEST_F(FolderWatchTest, FilesMadeRightAfterMkdirAreReportedAndTheNewFoldersWatched) {
    start();
    constexpr int folders = 20;
    for (int i = 0; i < folders; ++i) {
        const fs::path deep = root / std::to_string(i) / "a" / "b";
        // The inner folders and files can exist before the watcher has reacted to the top folder,
        // so their events may never come from the kernel and have to be found by looking inside.
        fs::create_directories(deep);
        write_file(deep / "f.txt");
        write_file(root / std::to_string(i) / "top.txt");
    }
    std::set<std::string> created;
    for (int i = 0; i < folders; ++i) {
        const std::string n = std::to_string(i);
        created.insert({"created " + n + "/a/b/f.txt", "created " + n + "/top.txt"});
    }
    EXPECT_EQ(missing(created), std::set<std::string>{});
    std::set<std::string> modified;
    for (int i = 0; i < folders; ++i) {
        const std::string n = std::to_string(i);
        write_file(root / n / "a" / "b" / "f.txt", "later");
        modified.insert("modified " + n + "/a/b/f.txt");
    }
    EXPECT_EQ(missing(modified), std::set<std::string>{});
}

TEST_F(FolderWatchTest, ChangesInARenamedFolderCarryTheNewPath) {
    fs::create_directories(root / "d" / "sub");
    write_file(root / "d" / "sub" / "f.txt");
    start();
    fs::rename(root / "d", root / "e");
    // Only sub's parent was renamed; sub's own path has to change along with it. Waiting here
    // makes sure the rename was handled before the writes.
    ASSERT_TRUE(wait_for("renamed d -> e"));
    write_file(root / "e" / "sub" / "f.txt", "more");
    write_file(root / "e" / "sub" / "g.txt");
    const std::vector<std::string> all = settle();
    const std::vector<std::string> expected = {"renamed d -> e", "modified e/sub/f.txt", "created e/sub/g.txt",
                                               "modified e/sub/g.txt"};
    EXPECT_EQ(all, expected);
}

TEST_F(FolderWatchTest, AFolderMovedOutIsRemovedAndNoLongerWatched) {
    fs::create_directories(root / "d");
    write_file(root / "d" / "f.txt");
    start();
    fs::rename(root / "d", outside / "d");
    // An inotify watch belongs to the folder, not to its path, and keeps reporting after a move.
    // It has to be dropped, or the changes below would still produce events.
    ASSERT_TRUE(wait_for("removed d"));
    write_file(outside / "d" / "f.txt", "more");
    write_file(outside / "d" / "new.txt");
    fs::create_directory(outside / "d" / "inner");
    EXPECT_EQ(settle(), std::vector<std::string>{"removed d"});
}

TEST_F(FolderWatchTest, AFolderMovedInIsReportedWithItsContentsAndWatched) {
    fs::create_directories(outside / "m" / "y");
    write_file(outside / "m" / "x.txt");
    write_file(outside / "m" / "y" / "z.txt");
    start();
    fs::rename(outside / "m", root / "m");
    const std::set<std::string> expected = {"created m", "created m/x.txt", "created m/y", "created m/y/z.txt"};
    const std::vector<std::string> seen = settle();
    // Compared as a set because the order in which the contents are listed is not fixed. The
    // kernel announces only m itself, so the rest comes from walking the moved folder.
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), expected);
    write_file(root / "m" / "y" / "later.txt");
    EXPECT_TRUE(wait_for("created m/y/later.txt"));
}

TEST_F(FolderWatchTest, LinkedFoldersAreNotFollowed) {
    fs::create_directories(outside / "target" / "inner");
    write_file(outside / "target" / "t.txt");
    fs::create_directory_symlink(outside / "target", root / "link");
    start();
    fs::create_directory_symlink(outside / "target", root / "later-link");
    write_file(outside / "target" / "t.txt", "more");
    write_file(outside / "target" / "inner" / "new.txt");
    // Only the new link itself counts as a change; edits behind either link would show up here as
    // further entries.
    EXPECT_EQ(settle(), std::vector<std::string>{"created later-link"});
}

TEST_F(FolderWatchTest, DestroyingTheHandleStopsCallbacksWithoutDrainingTheQueue) {
    // A first change holds the thread in its callback while a burst queues up behind it;
    // then every callback is slow, so draining the burst would take seconds.
    std::atomic<bool> entered{false};
    // Locked before start, so the first callback is sure to block.
    std::unique_lock closed(gate);
    block_callbacks = [&](const FolderWatchEvent&) {
        // Set before taking the gate, so the test can tell that the thread has reached the
        // callback.
        entered = true;
        std::lock_guard wait(gate);
        std::this_thread::sleep_for(2ms);
    };
    start();
    write_file(root / "first", "");
    for (int i = 0; i < 5000 && !entered; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(entered);
    constexpr std::size_t files = 500;
    for (std::size_t i = 0; i < files; ++i) write_file(root / ("f" + std::to_string(i)));
    closed.unlock();
    // Five recorded events show that the burst is being delivered when the handle is destroyed. At
    // 2 ms or more each, 500 files would need at least a second.
    ASSERT_TRUE(wait_until([](const auto& seen) { return seen.size() >= 5; }));
    watch.reset();
    const std::size_t at_destroy = event_count();
    EXPECT_LT(at_destroy, files);
    for (int i = 0; i < 50; ++i) write_file(root / ("g" + std::to_string(i)));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(event_count(), at_destroy);
}

TEST_F(FolderWatchTest, AFolderThatCannotBeWatchedGivesAnErrorAndWatchingGoesOn) {
    start();
    // Below PATH_MAX the kernel refuses the path, whoever we run as.
    const std::string name(250, 'd');
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    // Each level adds 251 characters with its slash, so 18 levels make 4518, beyond the 4096 of
    // PATH_MAX. mkdirat and openat take a single name relative to fd, so creating the chain never
    // passes a long path itself.
    for (int depth = 0; depth < 18; ++depth) {
        ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0);
        const int child = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
        ::close(fd);
        ASSERT_GE(child, 0);
        fd = child;
    }
    ::close(fd);
    const std::string too_long = std::generic_category().message(ENAMETOOLONG);
    EXPECT_TRUE(wait_until([&](const auto& seen) {
        return std::any_of(seen.begin(), seen.end(), [&](const auto& e) {
            return e.error && e.error->find(too_long) != std::string::npos;
        });
    }));
    write_file(root / "after.txt");
    EXPECT_TRUE(wait_for("created after.txt"));
}

TEST_F(FolderWatchTest, AQueueOverflowIsAnErrorEventAndWatchingGoesOn) {
    std::ifstream limit_file("/proc/sys/fs/inotify/max_queued_events");
    long limit = 0;
    if (!(limit_file >> limit) || limit > 100000) GTEST_SKIP() << "the inotify queue limit is too high to fill cheaply";
    std::unique_lock closed(gate);
    block_callbacks = [&](const FolderWatchEvent&) { std::lock_guard wait(gate); };
    start();
    // Each creation queues at least two events; the first blocks the callback.
    for (long i = 0; i < limit; ++i) {
        // Closing a descriptor opened for writing queues an event even if nothing was written,
        // next to the one for the creation. With a limit of 16384 that is at least 32768 events,
        // twice what the queue holds.
        const int fd = ::open((root / ("f" + std::to_string(i))).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    closed.unlock();
    EXPECT_TRUE(wait_until([](const auto& seen) {
        return std::any_of(seen.begin(), seen.end(),
                           [](const auto& e) { return e.error && e.error->find("overflow") != std::string::npos; });
    }));
    // Written only after the error has arrived, since an event lost in the overflow would never
    // show up.
    write_file(root / "after.txt");
    EXPECT_TRUE(wait_for("created after.txt"));
}

TEST(FolderWatchStart, ARootThatCannotBeWatchedThrowsWithTheSystemText) {
    testing::TempDir dir;
    write_file(dir / "file");
    // An existing file is refused with ENOTDIR although inotify could watch it, because the root
    // has to be a folder.
    const struct {
        fs::path root;
        int error;
    } cases[] = {{dir / "missing", ENOENT}, {dir / "file", ENOTDIR}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.root.string());
        try {
            start_folder_watch(c.root, [](const FolderWatchEvent&) {});
            // ADD_FAILURE rather than FAIL lets the loop go on to the next case.
            ADD_FAILURE() << "no exception";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code().value(), c.error);
            EXPECT_NE(std::string(e.what()).find(std::generic_category().message(c.error)), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.root.string()), std::string::npos) << e.what();
        }
    }
}

}  // namespace
}  // namespace qalo
