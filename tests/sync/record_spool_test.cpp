#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>

#include "sync/record_spool.hpp"

namespace qalo {
namespace {

// Records come back in (table, key) byte order, whole, whatever order they were written in
// and however their bytes fall across the spool's read windows: many small ones, some
// crossing a window's end, one larger than a window.
TEST(RecordSpool, ReadsBackEveryRecordWholeInKeyOrder) {
    RecordSpool spool;
    std::map<std::pair<std::string, std::string>, std::string> expected;
    std::mt19937 random(7);
    const auto add = [&](const std::string& table, const std::string& key, std::size_t size) {
        std::string text(size, static_cast<char>('a' + expected.size() % 26));
        text.front() = '{';
        text += key;  // each record's bytes are its own
        spool.add(table, key, text);
        expected[{table, key}] = text;
    };
    for (int key = 1; key <= 12'000; ++key) {
        add(key % 3 == 0 ? "tasks" : "activity_events", std::to_string(key), 200 + random() % 1800);
    }
    add("works", "1", (3u << 20) + 17);  // over a window
    add("inbox_items", "5", 64);

    spool.finish([](std::string_view, std::string_view) { return std::nullopt; });
    for (int pass = 0; pass < 2; ++pass) {
        spool.rewind();
        ASSERT_EQ(spool.size(), expected.size());
        auto it = expected.begin();
        for (std::size_t i = 0; i < spool.size(); ++i, ++it) {
            const std::string text = spool.next();
            ASSERT_EQ(text, it->second) << it->first.first << " " << it->first.second << " pass " << pass;
        }
    }
}

}  // namespace
}  // namespace qalo
