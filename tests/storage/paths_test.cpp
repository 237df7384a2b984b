/*
 * Pins down how application paths are chosen and guarded: which environment values give the data
 * and cache folders, which relative cache names are accepted, and how links on the way to a file
 * are refused. Failures are compared by their message through `error_of`, where an empty string
 * means that nothing was refused. The later cache tests look the same entries up through
 * `resolve_cache_path`, `CheckedCacheRoot` and `CacheEntryListing` and require matching answers,
 * so a change to one look-up has to be carried over to the others.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "storage/cache_entries.hpp"
#include "storage/paths.hpp"
#include "support/temp_dir.hpp"

namespace qalo {
namespace {
namespace fs = std::filesystem;

// Turns a refusal into its text so that tests can compare it. Only `PathError` is caught; another
// exception type escapes and fails the running test.
std::string error_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const PathError& e) {
        return e.what();
    }
    return "";
}

TEST(DataDir, RequiresAnAbsoluteBase) {
    const std::string refused = "Windows 用户数据目录不可用，已停止初始化，避免在程序目录创建个人数据";
    // Unset, empty, a bare relative name, and a drive letter without a separator, which Windows
    // reads relative to that drive's current directory. All four must be refused with the same
    // text instead of yielding a folder that depends on where the program runs.
    for (const std::optional<std::string>& base :
         {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("AppData"),
          std::optional<std::string>("C:AppData")}) {
        // The label keeps an unset base apart from an empty one in a failure message.
        EXPECT_EQ(error_of([&] { data_dir_from(base); }), refused) << base.value_or("<unset>");
    }
    EXPECT_EQ(data_dir_from(std::string("/home/u/.local/share")), fs::path("/home/u/.local/share/QaloDesktop"));
}

TEST(DataDir, LocalRootFallsBackBelowDataDir) {
    testing::TestEnvironment t;
    EXPECT_EQ(local_data_root(), t.dir / "local" / "QaloDesktop");
    // Without the variable the cache moves below the roaming data directory, under an extra
    // `local` folder.
    t.env.set("LOCALAPPDATA", std::nullopt);
    EXPECT_EQ(cache_root(), t.dir / "roaming" / "QaloDesktop" / "local" / "cache");
    // A relative value counts as no value, so the expected path is the same as after the removal
    // above.
    t.env.set("LOCALAPPDATA", "relative/path");
    EXPECT_EQ(cache_root(), t.dir / "roaming" / "QaloDesktop" / "local" / "cache");
}

TEST(DataDir, PlainLinuxSessionUsesXdgFolders) {
    testing::EnvGuard env;
    // Both Windows variables have to go first, or a value inherited from the session could decide
    // the folders instead of the XDG ones.
    env.set("APPDATA", std::nullopt);
    env.set("LOCALAPPDATA", std::nullopt);
    env.set("XDG_DATA_HOME", "/x/data");
    env.set("XDG_CACHE_HOME", "/x/cache");
    EXPECT_EQ(validated_data_dir(), fs::path("/x/data/QaloDesktop"));
    EXPECT_EQ(cache_root(), fs::path("/x/cache/QaloDesktop/cache"));
    // With `XDG_DATA_HOME` gone, the data folder is built from `HOME` plus `.local/share`.
    env.set("XDG_DATA_HOME", std::nullopt);
    env.set("HOME", "/home/someone");
    EXPECT_EQ(validated_data_dir(), fs::path("/home/someone/.local/share/QaloDesktop"));
}

TEST(CacheRelativePath, Validation) {
    const std::string empty = "缓存相对路径不能为空且不能是绝对路径";
    const std::string traversal = "缓存相对路径包含非法穿越组件";
    const std::string device = "缓存路径包含特殊设备名称或歧义组件";
    struct Case {
        std::string input;
        std::string error;  // empty: accepted
    };
    // Device names are matched without regard to case and up to the first dot, so `nul.tar.gz` is
    // refused. The match covers the whole stem: `com10.txt`, `console` and `aux1` pass. A
    // component ending in a dot or a blank is ambiguous because Windows drops that ending. A colon
    // is refused even inside a name, as in `a:b`.
    const Case cases[] = {
        {"", empty},          {"   ", empty},        {"C:/x", empty},       {"C:x", empty},
        {"a:b", empty},       {"\\\\server\\share\\x", empty}, {"/etc/passwd", empty},
        {"a/../b", traversal}, {"..", traversal},
        {"a/./b", device},    {"a/b.", device},      {"a/b ", device},      {"con.txt", device},
        {"Aux", device},      {"com1.log", device},  {"lpt9", device},      {"nul.tar.gz", device},
        {"COM0", device},
        {"com10.txt", ""},    {"console", ""},       {"aux1", ""},          {".hidden", ""},
        {"a//b", ""},         {"extracted\\1\\doc.txt", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of([&] { validate_cache_relative_path(c.input); }), c.error) << c.input;
    }
    // The accepted path comes back with forward slashes, so callers can split it one way whichever
    // separator was given.
    EXPECT_EQ(validate_cache_relative_path("extracted\\1\\doc.txt"), "extracted/1/doc.txt");
}

// GoogleTest builds a new fixture object for each test, so every test begins with its own
// environment and no cache root until it makes one.
class CacheFiles : public ::testing::Test {
protected:
    testing::TestEnvironment t;
};

TEST_F(CacheFiles, WriteCreatesFoldersReplacesAndLeavesNoPartial) {
    const fs::path first = write_cache_file("cognition/global/PROJECT.md", "one");
    const fs::path second = write_cache_file("cognition/global/PROJECT.md", "two");
    EXPECT_EQ(first, second);
    // The returned path starts at the canonical root, so the expected value has to be made
    // canonical as well.
    EXPECT_EQ(first, fs::canonical(cache_root()) / "cognition/global/PROJECT.md");
    std::ifstream in(first);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "two");
    // A temporary file left beside the target by either write would show up here as a second name.
    for (const auto& entry : fs::directory_iterator(first.parent_path())) {
        EXPECT_EQ(entry.path().filename(), "PROJECT.md");
    }
    EXPECT_EQ(resolve_cache_path("cognition/global/PROJECT.md"), first);
}

TEST_F(CacheFiles, ResolveReportsMissingRootAndFile) {
    EXPECT_EQ(error_of([] { resolve_cache_path("extracted/x.txt"); }), "缓存不存在");
    // An empty root is enough to move the refusal from the missing root to the missing file.
    fs::create_directories(cache_root());
    EXPECT_EQ(error_of([] { resolve_cache_path("extracted/x.txt"); }), "缓存文件不存在");
}

TEST_F(CacheFiles, SymbolicLinksAnywhereOnThePathAreRefused) {
    const std::string refused = "应用写入路径包含符号链接或目录联接，已阻止操作";
    fs::create_directories(cache_root());
    const fs::path outside = t.dir / "outside";
    fs::create_directories(outside);
    { std::ofstream(outside / "secret.txt") << "x"; }
    // A write that followed this link would land in `outside`, which the check for `a.txt` there
    // would reveal.
    fs::create_directory_symlink(outside, cache_root() / "extracted");
    EXPECT_EQ(error_of([] { write_cache_file("extracted/a.txt", "data"); }), refused);
    EXPECT_EQ(error_of([] { resolve_cache_path("extracted/secret.txt"); }), refused);
    EXPECT_FALSE(fs::exists(outside / "a.txt"));
    // A linked file itself is refused too.
    fs::create_symlink(outside / "secret.txt", cache_root() / "link.txt");
    EXPECT_EQ(error_of([] { write_cache_file("link.txt", "data"); }), refused);
    // The components after the link do not exist, yet the link above them must still be found.
    EXPECT_EQ(error_of([] { reject_reparse_points(cache_root() / "extracted" / "missing" / "deeper"); }), refused);
}

// The root checked once answers every look-up as the per-call guard does.
TEST_F(CacheFiles, CheckedRootAgreesWithTheFullGuard) {
    const fs::path outside = t.dir / "outside";
    fs::create_directories(outside);
    { std::ofstream(outside / "secret.txt") << "x"; }
    EXPECT_FALSE(CheckedCacheRoot().holds("extracted/a.txt"));  // no root yet
    write_cache_file("extracted/a.txt", "a");
    // One link is the last component and the other a folder on the way, so both positions are
    // covered.
    fs::create_symlink(outside / "secret.txt", cache_root() / "extracted" / "link.txt");
    fs::create_directory_symlink(outside, cache_root() / "linked");
    const CheckedCacheRoot root;
    // Folders count as held. A trailing slash is fine after a folder but not after a file, hence
    // `extracted/` is held and `extracted/a.txt/` is not.
    const struct {
        std::string relative;
        bool held;
    } cases[] = {
        {"extracted/a.txt", true},       {"extracted//a.txt", true},          {"extracted\\a.txt", true},
        {"extracted", true},             {"extracted/missing.txt", false},    {"extracted/link.txt", false},
        {"linked/secret.txt", false},    {"../outside/secret.txt", false},    {"extracted/../../outside", false},
        {"/etc/passwd", false},          {"", false},                         {"extracted/./a.txt", false},
        {"extracted/a.txt/more", false}, {"extracted/a.txt/", false},      {"extracted/", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(root.holds(c.relative), c.held) << c.relative;
        EXPECT_EQ(error_of([&] { resolve_cache_path(c.relative); }).empty(), c.held) << c.relative;
        // Paths are compared for held entries alone, since `resolve_cache_path` throws for the
        // rest.
        if (c.held) {
            EXPECT_EQ(root.resolve(c.relative), resolve_cache_path(c.relative)) << c.relative;
        }
    }
    // A root reached through a link holds nothing.
    const fs::path real_root = t.dir / "real-cache";
    // After the swap the old name still leads to the same files, so the link at the root is the
    // only reason left to refuse. A new `CheckedCacheRoot` is needed because `root` was checked
    // before the swap.
    fs::rename(cache_root(), real_root);
    fs::create_directory_symlink(real_root, cache_root());
    EXPECT_FALSE(CheckedCacheRoot().holds("extracted/a.txt"));
    EXPECT_FALSE(error_of([] { resolve_cache_path("extracted/a.txt"); }).empty());
}

// Past its first look-ups a folder is answered from one listing: the answers stay the
// root's, for entries listed, linked, missing, or written after the listing.
TEST_F(CacheFiles, ListingAgreesWithTheCheckedRoot) {
    const fs::path outside = t.dir / "outside";
    fs::create_directories(outside);
    { std::ofstream(outside / "secret.txt") << "x"; }
    write_cache_file("extracted/a.txt", "a");
    write_cache_file("extracted/sub/b.txt", "b");
    fs::create_symlink(outside / "secret.txt", cache_root() / "extracted" / "link.txt");
    fs::create_directory_symlink(outside, cache_root() / "linked");
    { std::ofstream(cache_root() / "extracted" / "trailing.") << "refused name"; }
    const CheckedCacheRoot root;
    CacheEntryListing listing(root);
    // The repeats carry both `extracted` and `linked` past their first look-ups, so the
    // comparisons below can meet a listing that was already taken.
    for (int i = 0; i < 100; ++i) {
        EXPECT_TRUE(listing.holds("extracted/a.txt"));
        EXPECT_FALSE(listing.holds("linked/secret.txt"));
    }
    // A listing taken in the loop cannot contain this file, yet the answer for it must still match
    // the root's.
    write_cache_file("extracted/later.txt", "later");
    for (const std::string relative :
         {"extracted/a.txt", "extracted/sub", "extracted/sub/b.txt", "extracted/link.txt", "extracted/missing.txt",
          "extracted/later.txt", "linked/secret.txt", "extracted/../a.txt", "extracted//a.txt", "extracted/a.txt/",
          "extracted/a.txt/more", "extracted/trailing."}) {
        // The expected value is the root's own answer, so this checks agreement and leaves the
        // right answers to the test above.
        EXPECT_EQ(listing.holds(relative), root.holds(relative)) << relative;
    }
}

TEST_F(CacheFiles, WritePathStaysBelowRoot) {
    const fs::path root = t.dir / "root";
    // The root does not exist yet; the call has to create it together with `a/b`, or
    // `fs::canonical` below would throw.
    const fs::path prepared = prepare_write_path(root, "a/b/c.txt");
    EXPECT_EQ(prepared, fs::canonical(root) / "a/b/c.txt");
    EXPECT_TRUE(fs::is_directory(root / "a" / "b"));
}

TEST(UserFolder, OverlapWithApplicationFoldersIsRefused) {
    testing::TestEnvironment t;
    const std::string overlap = "工作目录与应用数据目录重叠。请选择独立的工作文件夹，源文件将保持只读。";
    const fs::path data = t.dir / "roaming" / "QaloDesktop";
    fs::create_directories(data / "attachments");
    fs::create_directories(t.dir / "local" / "QaloDesktop");
    fs::create_directories(t.dir / "roaming" / "QaloDesktop2");
    fs::create_directory_symlink(data, t.dir / "alias");
    struct Case {
        fs::path folder;
        bool refused;
    };
    // Overlap counts in both directions: a folder inside an application folder is refused, and so
    // is a parent such as `roaming` or `/`. Folders that do not exist yet are judged by where they
    // would be, and `alias` by where it leads. `QaloDesktop2` passes because whole components are
    // compared, not text prefixes.
    const Case cases[] = {
        {data, true},
        {data / "attachments", true},
        {data / "attachments" / "not-yet" / "deeper", true},
        {t.dir / "roaming", true},
        {t.dir.path(), true},
        {"/", true},
        {fs::path(data.string() + "/"), true},
        {t.dir / "alias", true},
        {t.dir / "local" / "QaloDesktop" / "cache", true},
        {t.dir / "roaming" / "QaloDesktop2", false},
        {t.dir / "roaming" / "qalodesktop", false},  // another folder on a case-sensitive file system
        {t.dir / "projects" / "new", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of([&] { validate_user_folder(c.folder); }), c.refused ? overlap : "") << c.folder;
    }
}

TEST(NormalizeExistingPath, ResolvesLongestExistingAncestor) {
    testing::TempDir dir;
    fs::create_directories(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "link");
    // The link is replaced by its target although the last two components are missing; those are
    // appended as given.
    EXPECT_EQ(normalize_existing_path(dir / "link" / "missing" / "file.txt"), dir / "real" / "missing" / "file.txt");
    // Trailing slashes are dropped so that two spellings of one folder compare equal.
    EXPECT_EQ(comparable_path("/a/b///"), "/a/b");
}

}  // namespace
}  // namespace qalo
