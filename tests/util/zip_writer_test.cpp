#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "support/temp_dir.hpp"
#include "util/zip_reader.hpp"
#include "util/zip_writer.hpp"

namespace qalo {
namespace {

const ZipLimits kRoomy{64u << 20, 2000};

std::string noise(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    return bytes;
}

TEST(ZipWriter, WrittenEntriesReadBackWithModeTimeAndContent) {
    testing::TempDir dir;
    const std::string big = noise(3 << 20, 7) + std::string(1 << 20, 'a');  // spans many chunks
    std::ofstream(dir / "source.bin", std::ios::binary) << big;
    // 2026-12-15 15:06:44 UTC
    ZipWriter writer(dir / "out.zip", {.modified = 1797433604});
    writer.add("manifest.json", R"({"a":1})");
    writer.add("empty", "");
    writer.add_file("attachments/blobs/big.bin", dir / "source.bin");
    writer.finish();

    const ZipReader zip(dir / "out.zip");
    ASSERT_EQ(zip.entries().size(), 3u);
    EXPECT_EQ(zip.entries()[0].name, "manifest.json");
    EXPECT_EQ(zip.read(*zip.find("manifest.json"), kRoomy), R"({"a":1})");
    EXPECT_EQ(zip.read(*zip.find("empty"), kRoomy), "");
    EXPECT_EQ(zip.read(*zip.find("attachments/blobs/big.bin"), kRoomy), big);
    for (const ZipEntry& entry : zip.entries()) {
        EXPECT_EQ(entry.method, 8);
        EXPECT_EQ(entry.unix_mode(), 0100600u);
        EXPECT_FALSE(entry.is_directory());
    }
    EXPECT_LT(zip.find("attachments/blobs/big.bin")->compressed_size, big.size());
}

// The entry is deflated in blocks: matches must still reach back across block ends, and the
// blocks must join into one stream that any inflater reads to the last byte.
TEST(ZipWriter, BlocksJoinIntoOneStreamThatKeepsMatchesAcrossThem) {
    testing::TempDir dir;
    const std::string phrase = noise(20000, 11);  // an incompressible run, seen again and again
    std::string bytes;
    while (bytes.size() < (4u << 20)) bytes += phrase;
    bytes.resize((4u << 20) + 12345);  // the last block is a short one
    std::ofstream(dir / "source.bin", std::ios::binary) << bytes;
    {
        ZipWriter writer(dir / "out.zip", {});
        writer.add_file("a", dir / "source.bin");
        writer.finish();
    }
    const ZipReader zip(dir / "out.zip");
    EXPECT_EQ(zip.read(*zip.find("a"), kRoomy), bytes);
    // Without the previous block's tail every block would start with the phrase in literals.
    EXPECT_LT(zip.find("a")->compressed_size, bytes.size() / 20);
}

TEST(ZipWriter, ManyEntriesTakeTheZip64EndRecords) {
    testing::TempDir dir;
    constexpr std::size_t count = 70000;  // above the 16-bit entry count
    {
        ZipWriter writer(dir / "many.zip", {});
        for (std::size_t i = 0; i < count; ++i) writer.add(std::to_string(i), std::to_string(i * 3));
        writer.finish();
    }
    const ZipReader zip(dir / "many.zip");
    ASSERT_EQ(zip.entries().size(), count);
    EXPECT_EQ(zip.read(*zip.find("69999"), kRoomy), std::to_string(69999 * 3));
}

TEST(ZipWriter, FullDiskIsAnErrorNotAShortArchive) {
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    ZipWriter writer("/dev/full", {});
    EXPECT_THROW(
        {
            writer.add("a", noise(1 << 20, 3));
            writer.finish();
        },
        ZipError);
}

}  // namespace
}  // namespace qalo
