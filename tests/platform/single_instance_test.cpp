/*
 * Tests a named lock that one holder can have at a time, and the Unix socket, found from the
 * lock's path, by which a later start asks the holder to show itself. The first fixture points the
 * runtime dir at a temporary folder and gathers lock descriptors to close at the end. The second
 * builds on it, takes the lock during setup and opens a channel on request, counting show requests
 * in a shared counter. Forked children stand in for other processes and users, and pipes fix the
 * order of steps between them and the test.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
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
    // A refused lock has fd -1 and is not recorded, so TearDown closes real descriptors only.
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

    // The refusal holds within one process too, because flock ties a lock to the open file and not
    // to the process.
    const SingleInstanceLock second = take("QaloDesktop_SingleInstance_v1");
    EXPECT_EQ(second.result, Result::AlreadyRunning);
    EXPECT_EQ(second.fd, -1);
    EXPECT_EQ(take("Another_Instance").result, Result::Acquired);

    ::close(first.fd);
    // The first lock's descriptor is at the front and is already closed. Left in the list, its
    // number could be reused by the next take and then be closed twice.
    fds.erase(fds.begin());
    EXPECT_EQ(take("QaloDesktop_SingleInstance_v1").result, Result::Acquired);
}

TEST_F(PlatformSingleInstance, LockHeldByAnotherProcessIsRefused) {
    // Must be the very file that the lock named "Held" uses in the runtime dir, or the two sides
    // would not compete.
    const std::string path = (dir.path() / "Held.lock").string();
    // The first pipe tells the parent that the child has the lock; the second keeps the child
    // alive until the parent has seen the refusal.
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
        // The outcome travels as a character because a failed gtest check inside the child would
        // not reach the parent's results.
        const char ok = (fd >= 0 && ::flock(fd, LOCK_EX) == 0) ? '1' : '0';
        [[maybe_unused]] ssize_t n = ::write(ready[1], &ok, 1);
        char byte;
        // Holds the lock while blocked here. The child closed its own copy of the write end, so it
        // also wakes if the parent dies.
        n = ::read(release[0], &byte, 1);
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    char ok = '0';
    // With the parent's write end closed, a child that dies early gives a read of 0 and a failed
    // check instead of a hang.
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, '1');

    EXPECT_EQ(take("Held").result, Result::AlreadyRunning);

    const char go = 'x';
    ASSERT_EQ(::write(release[1], &go, 1), 1);
    ::close(release[1]);
    ::waitpid(child, nullptr, 0);
    ::close(ready[0]);
    // After waitpid the child's descriptors are closed, which frees the lock even though the file
    // is still there.
    EXPECT_EQ(take("Held").result, Result::Acquired) << "the lock ends with its holder";
}

TEST_F(PlatformSingleInstance, NamesAreSanitisedIntoTheLockFolder) {
    // The backslash, the space and both slashes become underscores while the dots stay. Without
    // slashes around it, ".." is just part of a file name and cannot lead out of the folder.
    ASSERT_EQ(take("Local\\Qalo Desktop/../v1").result, Result::Acquired);
    EXPECT_TRUE(fs::is_regular_file(dir.path() / "Local_Qalo_Desktop_.._v1.lock"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST_F(PlatformSingleInstance, SymlinkedLockFileFailsWithTheSystemText) {
    // The target does not exist, so an open that followed the link while creating would make
    // "elsewhere"; the last check shows that it did not.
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
    // Moves the temp folder into the test's own, so the fallback looks exactly where the cases
    // prepare private_dir.
    env.set("TMPDIR", dir.path().string());
    struct Case {
        const char* name;
        // An empty optional means the variable is unset, as opposed to set to some text.
        std::optional<std::string> runtime_dir;
        std::function<void()> prepare;
        Result expected;
    };
    // The chmod is separate because the umask may strip group write from a newly created folder,
    // and the case depends on that bit.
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
        // The folder must be absent at the start of each case, since the accepted ones leave a
        // good folder behind that would hide what the next case prepares.
        fs::remove_all(private_dir, ec);
        fs::remove(private_dir, ec);
        env.set("XDG_RUNTIME_DIR", c.runtime_dir);
        c.prepare();
        // The row's index, found by pointer distance, gives names such as "Fallback0". Iterating
        // by reference is required for that, and separate names keep locks still held from earlier
        // rows out of the way.
        const SingleInstanceLock lock = take(std::string("Fallback") + std::to_string(&c - cases.data()));
        EXPECT_EQ(lock.result, c.expected) << lock.error;
        if (c.expected == Result::Acquired) {
            struct stat st {};
            // lstat does not follow links, so a symlink to a folder would not pass as the folder
            // itself.
            ASSERT_EQ(::lstat(private_dir.c_str(), &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_EQ(st.st_mode & 0777, 0700u);
        } else {
            EXPECT_FALSE(lock.error.empty());
        }
    }
}

// ---- the channel by which a later start reaches the holder ----

sockaddr_un address_of(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than the array holds; as the struct starts zeroed, the path
    // stays NUL-terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return address;
}

// Sends `request` as any peer could and returns what came back before the holder closed.
std::string talk(const std::string& path, const std::string& request) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const sockaddr_un address = address_of(path);
    std::string answer;
    // MSG_NOSIGNAL turns a hang-up by the peer into a failed send, where SIGPIPE would end the
    // whole test binary.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        ::shutdown(fd, SHUT_WR);
        char buffer[16];
        // The write side is already shut, so the holder sees the end of the request; reading goes
        // on until it closes or an error occurs.
        for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, n);
    } else {
        answer = "not connected";
    }
    ::close(fd);
    return answer;
}

// Stands for a running instance: the lock is held before the test body starts, but nothing listens
// until listen() is called, so a test can look at the time before that.
class PlatformInstanceChannel : public PlatformSingleInstance {
protected:
    void SetUp() override {
        // The base setup comes first because it sets the runtime dir in which the lock is then
        // taken.
        PlatformSingleInstance::SetUp();
        lock = take("QaloDesktop_SingleInstance_v1");
        ASSERT_EQ(lock.result, Result::Acquired) << lock.error;
    }
    std::unique_ptr<InstanceChannel> listen() {
        return std::make_unique<InstanceChannel>(lock.path, [this] { ++shown; });
    }
    std::string socket_path() const { return instance_socket_path(lock.path); }

    SingleInstanceLock lock;
    // Atomic because the test thread waits inside ask_instance_to_show while the channel answers,
    // so the callback runs on another thread.
    std::atomic<int> shown{0};
};

TEST_F(PlatformInstanceChannel, LaterStartAsksTheHolderToShow) {
    const SingleInstanceLock later = take("QaloDesktop_SingleInstance_v1");
    // The refused start holds no lock, but its path is still filled in and leads to the holder's
    // socket.
    ASSERT_EQ(later.result, Result::AlreadyRunning);
    const auto channel = listen();
    struct stat st {};
    ASSERT_EQ(::stat(socket_path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // An empty optional means success; otherwise the value is the reason. Both requests are
    // counted by the time the calls return.
    EXPECT_EQ(ask_instance_to_show(later.path), std::nullopt);
    EXPECT_EQ(ask_instance_to_show(later.path), std::nullopt);
    EXPECT_EQ(shown.load(), 2);
}

TEST_F(PlatformInstanceChannel, NoHolderAndLeftoverSocketsAreReported) {
    // The lock is held here but no channel is open, so there is no socket file to connect to.
    EXPECT_EQ(ask_instance_to_show(lock.path), "No such file or directory (os error 2)");
    // A holder that ended without tidying up leaves its socket; the next holder takes the name.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const sockaddr_un address = address_of(socket_path());
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    // The file exists but nobody listens behind it, so the error differs from that of a missing
    // socket.
    EXPECT_EQ(ask_instance_to_show(lock.path), "Connection refused (os error 111)");
    // Binding to an existing path fails, so the channel has to clear the leftover before it can
    // listen.
    const auto channel = listen();
    EXPECT_EQ(ask_instance_to_show(lock.path), std::nullopt);
    EXPECT_EQ(shown.load(), 1);
}

TEST_F(PlatformInstanceChannel, OnlyTheShowRequestIsAnswered) {
    const auto channel = listen();
    // Covers another word, a cut-off request, a longer one that starts alike, and none at all. The
    // empty answer, unlike "not connected", shows that the connection was made and then closed
    // without a reply.
    for (const char* request : {"quit\n", "sho", "show now\n", ""}) {
        EXPECT_EQ(talk(socket_path(), request), "") << request;
    }
    EXPECT_EQ(shown.load(), 0);
    EXPECT_EQ(talk(socket_path(), "show\n"), "shown\n");
    EXPECT_EQ(shown.load(), 1);
}

TEST_F(PlatformInstanceChannel, LongInstanceNamesStillFitASocketAddress) {
    // The name has 35 + 64 = 99 characters. With the folder in front and ".lock" behind, the lock
    // path is longer than the 108 bytes of a Linux socket address.
    const std::string name = "QaloDesktop_SingleInstance_v1_test_" + std::string(64, 'a');
    const SingleInstanceLock test_lock = take(name);
    ASSERT_EQ(test_lock.result, Result::Acquired);
    // Strictly less, to leave room for the closing NUL.
    EXPECT_LT(instance_socket_path(test_lock.path).size(), sizeof(sockaddr_un::sun_path));
    // The two names differ only in their last character, so a socket name made by cutting off the
    // end would clash here.
    EXPECT_NE(instance_socket_path(test_lock.path), instance_socket_path(take(name + "b").path));
    InstanceChannel channel(test_lock.path, [this] { ++shown; });
    EXPECT_EQ(ask_instance_to_show(test_lock.path), std::nullopt);
    EXPECT_EQ(shown.load(), 1);
}

// Runs `body` in a child process as the unprivileged user; its exit status. Only
// async-signal-safe calls and plain socket calls happen in the child.
int as_nobody(const std::function<int()>& body) {
    const pid_t child = ::fork();
    if (child == 0) {
        // The group goes first, because after setuid has given up root the setgid would be
        // refused. Status 90 stands apart from the 0 or 1 that the body returns.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child killed by a signal has no exit status and gives -1, which matches no expected value.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Another user can reach neither end, even where the socket's mode lets them in: the
// holder drops their requests unheard, and a socket of theirs is not trusted with ours.
TEST_F(PlatformInstanceChannel, PeersOfAnotherUserAreRefused) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    // The other user must be able to enter this folder and, in the second half, create a socket in
    // it.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
    const std::string path = socket_path();
    {
        // The block ends the channel before the foreign child binds the same path; with the name
        // still taken, that child would exit with 91.
        const auto channel = listen();
        ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
        // Dropped unheard: the send may even fail once the holder has hung up.
        EXPECT_EQ(as_nobody([&] { return talk(path, "show\n") == "shown\n" ? 1 : 0; }), 0);
        EXPECT_EQ(shown.load(), 0);
    }

    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t foreign = ::fork();
    if (foreign == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        const sockaddr_un address = address_of(path);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0)
            ::_exit(91);
        // Sent only after listen has succeeded, so the parent's request is sure to find a
        // listener.
        [[maybe_unused]] ssize_t n = ::write(ready[1], "1", 1);
        const int peer = ::accept(fd, nullptr, nullptr);
        // Gives the very answer a real holder would, so the check on the socket's owner is the
        // only thing that can make the request fail.
        n = ::write(peer, "shown\n", 6);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    EXPECT_EQ(ask_instance_to_show(lock.path), "the instance socket belongs to another user");
    ::kill(foreign, SIGKILL);
    ::waitpid(foreign, nullptr, 0);
    ::close(ready[0]);
}

}  // namespace
}  // namespace qalo
