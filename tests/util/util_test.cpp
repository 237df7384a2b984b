/*
 * Covers the small helpers the rest of the program builds on: hashes, ids, batches prepared on
 * helper threads, clock values, UTF-8 text, deadlines, files written whole or not at all, and
 * lookup in JSON records. The tests share no state. Those that write files work in a temporary
 * directory of their own and count its entries at the end, so a leftover temporary file fails
 * them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "support/temp_dir.hpp"
#include "util/atomic_file.hpp"
#include "util/batch_preparer.hpp"
#include "util/deadline.hpp"
#include "util/hash.hpp"
#include "util/ids.hpp"
#include "util/json.hpp"
#include "util/temp_file.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace qalo {
namespace {

TEST(Sha256, KnownDigests) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(UuidV4, FormatVersionAndUniqueness) {
    // The third group starts with 4, the version, and the fourth with 8, 9, a or b, the variant
    // bits of a random UUID.
    const std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string id = new_uuid_v4();
        EXPECT_TRUE(std::regex_match(id, shape)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200u);
}

// Each item of each batch is prepared once, by a known worker, before wait() returns for
// it; a batch given up early is left alone once it is gone, however slow its helpers were.
TEST(BatchPreparer, PreparesEachItemOnceBeforeItIsTaken) {
    for (const std::size_t helpers : {0, 1, 3}) {
        BatchPreparer preparer(helpers);
        // The calling thread counts as a worker, so with zero helpers there is still one.
        ASSERT_EQ(preparer.workers(), helpers + 1);
        for (const std::size_t count : {0, 1, 7, 100}) {
            std::vector<std::atomic<int>> times(count);
            // 99 is no valid worker number, so an item that was skipped would fail the range check
            // below.
            std::vector<std::size_t> by(count, 99);
            // The callback writes to times and by through references. The batch is declared after
            // them and so is destroyed first, before they go. by needs no atomics: each item has
            // its own slot, read after wait() for that item.
            const auto batch = preparer.start(count, [&](std::size_t item, std::size_t worker) {
                by[item] = worker;
                times[item].fetch_add(1);
            }, 7);
            for (std::size_t i = 0; i < count; ++i) {
                preparer.wait(i);
                EXPECT_EQ(times[i].load(), 1) << helpers << " helpers, item " << i;
                EXPECT_LT(by[i], preparer.workers());
            }
        }
        std::atomic<int> after_gone{0};
        std::atomic<bool> gone{false};
        {
            const auto batch = preparer.start(200, [&](std::size_t, std::size_t) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                if (gone) ++after_gone;
            });
            // Makes sure the work has begun; then the batch goes out of scope with most of its 200
            // items probably still open.
            preparer.wait(0);
        }
        gone = true;
        // Gives a late helper time to show itself. A callback still running after the batch's
        // destruction would count up after_gone.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(after_gone.load(), 0) << helpers << " helpers";
    }
}

TEST(UnixTime, ClockBeforeEpochIsZero) {
    using namespace std::chrono;
    EXPECT_EQ(unix_seconds(system_clock::time_point(seconds(-5))), 0);
    EXPECT_EQ(unix_seconds(system_clock::time_point(seconds(1700000000))), 1700000000);
    EXPECT_GT(unix_now(), 1700000000);
}

TEST(Utf8, CountsAndCutsByScalarValues) {
    const std::string text = "a周报😀b";  // 1 + 3 + 3 + 4 + 1 bytes
    EXPECT_EQ(char_count(text), 5u);
    // The count is in characters: three of them here take 1 + 3 + 3 = 7 bytes.
    EXPECT_EQ(take_chars(text, 3), "a周报");
    EXPECT_EQ(take_chars(text, 10), text);
    EXPECT_EQ(char_slice(text, 1, 4), "周报😀");
    // An end before the start gives empty text, not an error.
    EXPECT_EQ(char_slice(text, 4, 2), "");
}

TEST(Utf8, Validation) {
    struct Case {
        std::string bytes;
        bool valid;
    };
    // The invalid ones are a sequence cut short, an overlong zero, a surrogate, a value past
    // U+10FFFF and a byte that UTF-8 does not use.
    const Case cases[] = {
        {"plain", true},           {"周", true},          {"\xE5\x91", false},          {"\xC0\x80", false},
        {"\xED\xA0\x80", false},   {"\xF4\x90\x80\x80", false}, {"\xF0\x9F\x98\x80", true}, {"\xFF", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
    // The literals are split because b is a hex digit and would otherwise be read as part of the
    // escape.
    EXPECT_EQ(to_valid_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
}

// The byte-wise path must give what ICU gives, at the characters where the two could part.
TEST(Utf8, LowercaseIsTheFullRootMapping) {
    // Among them are the Greek sigma, which has another lowercase form at the end of a word, the
    // dotted capital I, which becomes two code points, and invalid bytes.
    const std::string cases[] = {
        "Budget REVIEW 2026",       "预算评审 发布计划",        "ΟΔΟΣ ΟΔΟΣ.",            "İstanbul",
        "STRASSE ẞ ß",              "Ǆ ǅ ǆ",                  "a\xFF" "B",              "\xED\xA0\x80X",
        "ＡＢＣ 全角",               "Ⅻ ⅻ ① Ⓐ",                "\xEF\xBF\xBE Ω Å",      "",
    };
    for (const std::string& text : cases) {
        // ICU turns invalid bytes into U+FFFD here, so lowercase() is expected to do the same.
        icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
        unicode.toLower(icu::Locale::getRoot());
        std::string expected;
        unicode.toUTF8String(expected);
        EXPECT_EQ(lowercase(text), expected) << text;
    }
}

TEST(Deadline, RemainingMillisecondsForPoll) {
    using namespace std::chrono;
    const steady_clock::time_point now{seconds(1000)};
    // Time already past gives 0, as a negative timeout would make poll wait without end. Thirty
    // days are 2592000000 ms, more than an int holds, and are capped at INT_MAX.
    const struct {
        steady_clock::duration left;
        int ms;
    } cases[] = {
        {milliseconds(250), 250},
        {microseconds(1), 1},  // rounded up: a short wait must not spin at zero
        {microseconds(1500), 2},
        {nanoseconds(0), 0},
        {-seconds(3), 0},
        {hours(24 * 30), INT_MAX},
    };
    for (const auto& c : cases) EXPECT_EQ(remaining_ms(now + c.left, now), c.ms) << c.left.count();
}

TEST(AtomicFile, ReplacesTargetAndLeavesNoTemporary) {
    testing::TempDir dir;
    const auto target = dir / "state.json";
    write_file_atomic(target, "old");
    write_file_atomic(target, "new contents");
    std::ifstream in(target);
    std::string read((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(read, "new contents");
    // One entry is the target itself, so the temporary file is gone.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(AtomicFile, FailedCheckKeepsOldFile) {
    testing::TempDir dir;
    const auto target = dir / "state.json";
    write_file_atomic(target, "old");
    // The check runs before the new file takes the old one's place; its exception reaches the
    // caller and the temporary is removed.
    EXPECT_THROW(write_file_atomic(target, "new", [] { throw std::runtime_error("refused"); }), std::runtime_error);
    std::ifstream in(target);
    std::string read((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(read, "old");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

// The chunk writer's way: written, left to the disk, moved along; only a named one stays.
TEST(TempFile, OnlyTheFileThatTookItsNameStays) {
    testing::TempDir dir;
    {
        std::vector<TempFile> files;
        for (const char* name : {"kept", "dropped"}) {
            // The vector may move its elements as it grows, so TempFile has to survive a move, and
            // this reference is good just until the next emplace_back.
            TempFile& file = files.emplace_back(dir / (std::string(".") + name + ".tmp"), dir / (std::string(name) + ".json"),
                                                TempFile::Create::replace);
            file.write(name);
            file.start_writeback();
        }
        // The second file never takes its name, so it is removed when the vector goes out of
        // scope.
        files.front().take_name();
    }
    std::ifstream in(dir / "kept.json");
    std::string read((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(read, "kept");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

// What a drive client watching the folder could see: nothing until the file is whole, then
// the file under its name, replacing one of that name; a file dropped leaves nothing.
TEST(TempFile, AnUnnamedFileHasNoNameInItsFolderUntilItTakesItsOwn) {
    testing::TempDir dir;
    const auto entries = [&] { return std::distance(std::filesystem::directory_iterator(dir.path()), {}); };
    const auto read = [&](const char* name) {
        std::ifstream in(dir / name);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    };
    {
        std::ofstream(dir / "replaced.json") << "old";
        std::vector<TempFile> files;
        for (const char* name : {"new.json", "replaced.json", "dropped.json"}) {
            // All three files are given the same temporary path, which can work because none of
            // them appears under it.
            TempFile& file = files.emplace_back(dir / ".partial.tmp", dir / name, TempFile::Create::unnamed);
            ASSERT_TRUE(file.unnamed());
            file.write(name);
            file.start_writeback();
        }
        EXPECT_EQ(entries(), 1) << "only the file that was there";
        files[0].take_name();
        files[1].take_name();
    }
    EXPECT_EQ(read("new.json"), "new.json");
    EXPECT_EQ(read("replaced.json"), "replaced.json");
    // The new file and the replaced one; the dropped one has left nothing.
    EXPECT_EQ(entries(), 2);
}

TEST(SelectionRules, JsonRecordById) {
    // The string "7" does not match the number 7, and of two records with the same id the first is
    // found.
    std::vector<Json> values = {Json{{"id", "7"}}, Json{{"id", 7}, {"n", 2}}, Json{{"id", 7}, {"n", 3}}};
    EXPECT_EQ(find_json_record_by_id(values, 7)->at("n"), 2);
    EXPECT_FALSE(find_json_record_by_id(values, 8));
}

}  // namespace
}  // namespace qalo
