/*
 * Reads archives made by build_zip through ZipReader, some straight from bytes and some by way of
 * a temporary file, and compares entries and error messages. A fixture entry can override the
 * flags, CRC, claimed size or compressed data, so the archive's records can be made to disagree
 * with its content. Failures must surface as ZipError, matched by a fragment of the message.
 * Nearly all limits come from kRoomy, except in the test that checks the limits themselves.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"
#include "util/zip_reader.hpp"

namespace qalo {
namespace {

using testing::build_zip;
using ::testing::HasSubstr;
using testing::ZipFixtureEntry;

// The first figure caps the decompressed size at 256 MiB and the second the compression ratio at
// 2000:1, so ordinary fixtures reach neither.
const ZipLimits kRoomy{256u << 20, 2000};

// Text that compresses, but not to nothing.
std::string sample_text(std::size_t lines) {
    std::string text;
    // 10007 is prime and does not divide 7919, so the numbers repeat only after 10007 lines: i = 1
    // gives 7919, i = 2 gives 15838 - 10007 = 5831.
    for (std::size_t i = 0; i < lines; ++i) text += "line " + std::to_string(i * 7919 % 10007) + " 段落\n";
    return text;
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
    // The temporary stream closes at the end of the statement, so the bytes are on file before a
    // reader opens the path.
    std::ofstream(path, std::ios::binary) << bytes;
}

// Returns the message instead of throwing, and "no error" on success, so a table can list passing
// and failing cases alike. The name must be in the archive, because the result of find is
// dereferenced directly.
std::string read_error(const ZipReader& zip, const std::string& name, const ZipLimits& limits = kRoomy) {
    try {
        zip.read(*zip.find(name), limits);
    } catch (const ZipError& error) {
        return error.what();
    }
    return "no error";
}

TEST(ZipReader, ReadsEveryMethod) {
    const std::string text = sample_text(5000);
    const std::vector<ZipFixtureEntry> entries = {
        {"stored.txt", text, 0}, {"deflate.txt", text, 8}, {"bzip2.txt", text, 12},
        {"zstd.txt", text, 93},  {"xz.txt", text, 95},     {"empty.txt", "", 8},
    };
    const ZipReader zip = ZipReader::from_bytes(build_zip(entries));
    ASSERT_EQ(zip.entries().size(), entries.size());
    for (const ZipFixtureEntry& entry : entries) {
        const ZipEntry* found = zip.find(entry.name);
        ASSERT_NE(found, nullptr) << entry.name;
        EXPECT_EQ(found->method, entry.method);
        EXPECT_EQ(zip.read(*found, kRoomy), entry.data) << entry.name;
    }
}

TEST(ZipReader, FindsByExactName) {
    const ZipReader zip = ZipReader::from_bytes(build_zip({{"word/document.xml", "x"}, {"dir/", ""}}));
    EXPECT_NE(zip.find("word/document.xml"), nullptr);
    EXPECT_EQ(zip.find("Word/document.xml"), nullptr);
    EXPECT_EQ(zip.find("word/document.xml "), nullptr);
    EXPECT_EQ(zip.find("document.xml"), nullptr);
}

TEST(ZipReader, Zip64RecordsFromAFile) {
    testing::TempDir dir;
    const std::string text = sample_text(300);
    write_file(dir / "big.zip", build_zip({{"a.txt", text, 8}, {"b.bin", "stored bytes", 0}}, true));
    const ZipReader zip(dir / "big.zip");
    ASSERT_EQ(zip.entries().size(), 2u);
    EXPECT_EQ(zip.entries()[0].uncompressed_size, text.size());
    // The first entry occupies the start of the file, so an offset of 0 here would mean the second
    // entry's real offset was not picked up.
    EXPECT_GT(zip.entries()[1].local_header_offset, 0u);
    EXPECT_EQ(zip.read(*zip.find("a.txt"), kRoomy), text);
    EXPECT_EQ(zip.read(*zip.find("b.bin"), kRoomy), "stored bytes");
}

TEST(ZipReader, RefusesWhatIsNotAnArchive) {
    testing::TempDir dir;
    const std::string good = build_zip({{"a.txt", "hello"}});
    std::string cut_directory = good;
    // The end record is 22 bytes long, so cutting 8 bytes from 30 before the end removes the
    // directory's last 8 and leaves that record whole. The file is therefore still recognised as a
    // ZIP, but as a damaged one.
    cut_directory.erase(good.size() - 30, 8);  // the end record then points past the directory
    const struct {
        const char* label;
        std::string bytes;
        const char* text;
    } cases[] = {
        {"empty", "", "不是 ZIP 压缩包"},
        {"text", std::string(5000, 'x'), "不是 ZIP 压缩包"},
        {"pdf", "%PDF-1.4\n%%EOF\n", "不是 ZIP 压缩包"},
        {"damaged directory", cut_directory, "中央目录已损坏"},
    };
    for (const auto& c : cases) {
        // Opening for output truncates, so a short case keeps no tail of the longer one before it.
        write_file(dir / "f.zip", c.bytes);
        try {
            ZipReader zip(dir / "f.zip");
            ADD_FAILURE() << c.label << " was read as an archive";
        } catch (const ZipError& error) {
            EXPECT_THAT(error.what(), HasSubstr(c.text)) << c.label;
        }
    }
    try {
        ZipReader zip(dir / "missing.zip");
        ADD_FAILURE() << "opened a missing file";
    } catch (const ZipError& error) {
        // Error 2 means "no such file" on POSIX systems and on Windows alike.
        EXPECT_THAT(error.what(), HasSubstr("(os error 2)"));
    }
}

TEST(ZipReader, BoundsHoldWhileInflating) {
    // Deflate shrinks zeros by roughly a thousand to one, so these 8 MiB exceed a 100:1 ratio but
    // stay far below 100000:1.
    const std::string zeros(8u << 20, '\0');
    const ZipReader zip = ZipReader::from_bytes(build_zip({
        {"honest.bin", zeros, 8},
        {"lying.bin", zeros, 8, 0, std::nullopt, 1000},  // claims 1000 bytes
        {"lying.zst", zeros, 93, 0, std::nullopt, 1000},
        {"text.txt", sample_text(40000), 8},
    }));
    // Each row leaves one bound to trip, or none. The claimed 1000 bytes would pass a 1 MiB cap,
    // so the lying entries are caught only by counting real output. With both bounds wide, 8388608
    // bytes against 1000 ends as a length mismatch instead.
    const struct {
        const char* name;
        ZipLimits limits;
        const char* text;
    } cases[] = {
        {"honest.bin", {1u << 20, 100000}, "解压后超过 1048576 字节上限"},
        {"lying.bin", {1u << 20, 100000}, "解压后超过 1048576 字节上限"},
        {"lying.zst", {1u << 20, 100000}, "解压后超过 1048576 字节上限"},
        {"honest.bin", {64u << 20, 100}, "压缩比超过 100:1 上限"},
        {"lying.bin", {64u << 20, 100}, "压缩比超过 100:1 上限"},
        {"lying.bin", {64u << 20, 100000}, "长度与目录记录不符"},
        {"text.txt", {64u << 20, 100}, "no error"},
        {"text.txt", {64u << 20, 2, 1024}, "压缩比超过 2:1 上限"},
    };
    for (const auto& c : cases) EXPECT_THAT(read_error(zip, c.name, c.limits), HasSubstr(c.text)) << c.name;
}

TEST(ZipReader, DamagedDataIsAnError) {
    const std::string text = sample_text(2000);
    std::string truncated = testing::compress_for_zip(text, 8);
    truncated.resize(truncated.size() / 2);
    std::string garbled = testing::compress_for_zip(text, 95);
    // XOR with a nonzero value is certain to change the byte while the stream keeps its length.
    garbled[garbled.size() / 2] ^= 0x55;
    const ZipReader zip = ZipReader::from_bytes(build_zip({
        {"crc.txt", text, 8, 0, 0x12345678},
        {"truncated.txt", text, 8, 0, std::nullopt, std::nullopt, truncated},
        {"garbled.txt", text, 95, 0, std::nullopt, std::nullopt, garbled},
    }));
    EXPECT_THAT(read_error(zip, "crc.txt"), HasSubstr("CRC-32 校验失败"));
    EXPECT_THAT(read_error(zip, "truncated.txt"), HasSubstr("压缩数据已损坏"));
    EXPECT_THAT(read_error(zip, "garbled.txt"), HasSubstr("压缩数据已损坏"));
}

TEST(ZipReader, EntriesThatCannotBeOpened) {
    std::string archive = build_zip({
        {"lzma.bin", "x", 14, 0, std::nullopt, std::nullopt, std::string("x")},
        {"secret.txt", "x", 0, 0x0001},
        {"moved.txt", "payload", 0},
    });
    // A local header has 30 fixed bytes before the name, and local records come ahead of the
    // directory, so the first match minus 30 is the signature's first byte. The directory's own
    // copy stays intact, so the archive still loads and find succeeds; the damage shows only in
    // open.
    archive[archive.find("moved.txt") - 30] = 'X';  // breaks the local header's signature
    const ZipReader zip = ZipReader::from_bytes(archive);
    const struct {
        const char* name;
        const char* text;
    } cases[] = {
        {"lzma.bin", "不支持的压缩方法 14"},
        {"secret.txt", "已加密"},
        {"moved.txt", "本地文件头已损坏"},
    };
    for (const auto& c : cases) {
        try {
            zip.open(*zip.find(c.name));
            ADD_FAILURE() << c.name << " opened";
        } catch (const ZipError& error) {
            EXPECT_THAT(error.what(), HasSubstr(c.text)) << c.name;
        }
    }
}

}  // namespace
}  // namespace qalo
