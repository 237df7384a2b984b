#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/single_instance.hpp"
#include "support/temp_dir.hpp"

namespace qalo {
namespace {

namespace fs = std::filesystem;
using Result = SingleInstanceLock::Result;

// Locks live in a private runtime dir; every fd taken is closed at the end.
class PlatformSingleInstance : public ::testing::Test {
protected:
    void SetUp() override { env.set("XDG_RUNTIME_DIR", dir.path().string()); }
    void TearDown() override {
        for (const int fd : fds) ::close(fd);
    }
    SingleInstanceLock take(const std::string& name) {
        SingleInstanceLock lock = acquire_instance_lock(name);
        if (lock.fd >= 0) fds.push_back(lock.fd);
        return lock;
    }

    testing::TempDir dir;
    testing::EnvGuard env;
    std::vector<int> fds;
};

TEST_F(PlatformSingleInstance, SecondHolderOfTheSameNameIsRefused) {
    const SingleInstanceLock first = take("QaloDesktop_SingleInstance_v1");
    ASSERT_EQ(first.result, Result::Acquired) << first.error;
    EXPECT_NE(::fcntl(first.fd, F_GETFD) & FD_CLOEXEC, 0) << "a relaunched process must not inherit the lock";

    const SingleInstanceLock second = take("QaloDesktop_SingleInstance_v1");
    EXPECT_EQ(second.result, Result::AlreadyRunning);
    EXPECT_EQ(second.fd, -1);
    EXPECT_EQ(take("Another_Instance").result, Result::Acquired);

    ::close(first.fd);
    fds.erase(fds.begin());
    EXPECT_EQ(take("QaloDesktop_SingleInstance_v1").result, Result::Acquired);
}

TEST_F(PlatformSingleInstance, LockHeldByAnotherProcessIsRefused) {
    const std::string path = (dir.path() / "Held.lock").string();
    int ready[2], release[2];
    // Close-on-exec, so a process spawned meanwhile by another thread holds no copy.
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only async-signal-safe calls between fork and _exit.
        ::close(release[1]);
        ::close(ready[0]);
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
        const char ok = (fd >= 0 && ::flock(fd, LOCK_EX) == 0) ? '1' : '0';
        [[maybe_unused]] ssize_t n = ::write(ready[1], &ok, 1);
        char byte;
        n = ::read(release[0], &byte, 1);
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    char ok = '0';
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, '1');

    EXPECT_EQ(take("Held").result, Result::AlreadyRunning);

    const char go = 'x';
    ASSERT_EQ(::write(release[1], &go, 1), 1);
    ::close(release[1]);
    ::waitpid(child, nullptr, 0);
    ::close(ready[0]);
    EXPECT_EQ(take("Held").result, Result::Acquired) << "the lock ends with its holder";
}

TEST_F(PlatformSingleInstance, NamesAreSanitisedIntoTheLockFolder) {
    ASSERT_EQ(take("Local\\Qalo Desktop/../v1").result, Result::Acquired);
    EXPECT_TRUE(fs::is_regular_file(dir.path() / "Local_Qalo_Desktop_.._v1.lock"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST_F(PlatformSingleInstance, SymlinkedLockFileFailsWithTheSystemText) {
    fs::create_symlink(dir.path() / "elsewhere", dir.path() / "Linked.lock");
    const SingleInstanceLock lock = take("Linked");
    EXPECT_EQ(lock.result, Result::Failed);
    EXPECT_EQ(lock.error, "Too many levels of symbolic links (os error 40)");
    EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
}

// Without a usable runtime dir the lock goes to "<temp>/qalo-<uid>", which must be a
// private folder of ours.
TEST_F(PlatformSingleInstance, TempFolderFallbackRefusesAForeignFolder) {
    const fs::path private_dir = dir.path() / ("qalo-" + std::to_string(::getuid()));
    env.set("TMPDIR", dir.path().string());
    struct Case {
        const char* name;
        std::optional<std::string> runtime_dir;
        std::function<void()> prepare;
        Result expected;
    };
    const std::vector<Case> cases = {
        {"unset, folder created", std::nullopt, [] {}, Result::Acquired},
        {"relative runtime dir ignored", "run/user", [] {}, Result::Acquired},
        {"group-writable folder",
         std::nullopt, [&] { fs::create_directory(private_dir); ::chmod(private_dir.c_str(), 0770); }, Result::Failed},
        {"symlink to a folder",
         std::nullopt, [&] { fs::create_directory(dir.path() / "real"); fs::create_directory_symlink(dir.path() / "real", private_dir); },
         Result::Failed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        fs::remove_all(private_dir, ec);
        fs::remove(private_dir, ec);
        env.set("XDG_RUNTIME_DIR", c.runtime_dir);
        c.prepare();
        const SingleInstanceLock lock = take(std::string("Fallback") + std::to_string(&c - cases.data()));
        EXPECT_EQ(lock.result, c.expected) << lock.error;
        if (c.expected == Result::Acquired) {
            struct stat st {};
            ASSERT_EQ(::lstat(private_dir.c_str(), &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_EQ(st.st_mode & 0777, 0700u);
        } else {
            EXPECT_FALSE(lock.error.empty());
        }
    }
}

}  // namespace
}  // namespace qalo
