// Multi-hundred-MiB digests against md5sum, and a package above 4 GiB written sparsely.
#include <gtest/gtest.h>

#include <cstdio>
#include <sys/stat.h>

#include "ImageFixtures.hpp"
#include "image/MD5Checksum.hpp"
#include "image/QXImage.hpp"
#include "image/UpdateItems.hpp"

using namespace imagetest;
using testsupport::read_file;
using testsupport::TempDir;

namespace {

std::string md5sum_of(const std::string &path)
{
    auto result = testsupport::run_program({"/usr/bin/md5sum", path});
    EXPECT_EQ(result.status, 0) << result.err;
    return result.out.substr(0, 32);
}

void write_pattern_file(const std::string &path, uint64_t size)
{
    FILE *file = fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::vector<uint8_t> chunk = pattern(1 << 20, 77);
    for (uint64_t done = 0; done < size;) {
        size_t piece = std::min<uint64_t>(chunk.size(), size - done);
        ASSERT_EQ(fwrite(chunk.data(), 1, piece, file), piece);
        chunk[done % 4093] ^= 0x5A;  // chunks differ from each other
        done += piece;
    }
    fclose(file);
}

std::string digest_range(const std::string &path, uint64_t length, uint64_t start)
{
    FILE *file = fopen(path.c_str(), "rb");
    EXPECT_NE(file, nullptr);
    CMD5Checksum md5;
    std::string digest = md5.DigestRange(file, length, start);
    fclose(file);
    return digest;
}

TEST(LargeFiles, DigestRangeEqualsMd5sumAcrossChunkBoundaries)
{
    TempDir dir;
    const uint64_t sizes[] = {0, 1, 63, 64, 1023, 1024, 1025, 2049, (1u << 20) - 1, 1u << 20, (1u << 20) + 1,
                              (3u << 20) + 5, (300u << 20) + 3};
    for (uint64_t size : sizes) {
        std::string path = dir.file("data");
        write_pattern_file(path, size);
        EXPECT_EQ(digest_range(path, size, 0), md5sum_of(path)) << size;
    }
    // Ranges inside a file, against md5sum of the same bytes copied out.
    write_pattern_file(dir.file("whole"), (5u << 20) + 17);
    const std::string whole = read_file(dir.file("whole"));
    const std::pair<uint64_t, uint64_t> ranges[] = {{1, 1023}, {1023, 1025}, {(1u << 20) - 1, (2u << 20) + 1},
                                                    {17, (5u << 20)}, {whole.size(), 0}};
    for (auto [start, length] : ranges) {
        testsupport::write_file(dir.file("part"), whole.substr(start, length));
        EXPECT_EQ(digest_range(dir.file("whole"), length, start), md5sum_of(dir.file("part"))) << start;
    }
    // A range that runs past the end of the file cannot be digested.
    EXPECT_EQ(digest_range(dir.file("whole"), 2, whole.size() - 1), "");
    EXPECT_EQ(digest_range(dir.file("whole"), 1, whole.size() + 10), "");
    CMD5Checksum none;
    EXPECT_EQ(none.DigestRange(nullptr, 1, 0), "");
}

TEST(LargeFiles, ItemsAbove4GiBAreListedAndExtracted)
{
    TempDir dir;
    zenpack::FirmwareSpec spec = standard_package_spec();
    zenpack::ItemSpec big;
    big.partition = "userdata";
    big.fileName = "userdata.img";
    big.flashAddress = 0x100000;
    big.partitionSize = 0xFFFFFFFF;
    big.leadingZeros = 0x100000000ull;  // a hole in the package file
    big.data = pattern(16, 30);
    zenpack::ItemSpec tail;
    tail.partition = "tail";
    tail.fileName = "tail.img";
    tail.flashAddress = 0x900000;
    tail.data = pattern(16, 31);
    spec.items = {big, tail};
    // The package's MD5, as md5sum gives it for the first 0x100002010 bytes of this very package: given to
    // the builder, so the 4 GiB are hashed once, by the reader's check below. A change of the package's
    // layout changes it (and the sizes and offsets checked here).
    spec.givenDigest = "25545bf17d3aede37dbd537fda69695a";
    write_package(spec, dir.file("huge.img"));
    struct stat status;
    ASSERT_EQ(stat(dir.file("huge.img").c_str(), &status), 0);
    EXPECT_EQ(static_cast<uint64_t>(status.st_size), 0x100002000ull + 16 + 32);
    EXPECT_LT(static_cast<uint64_t>(status.st_blocks) * 512, 64ull << 20);  // written sparsely

    CQXImage image;
    ASSERT_EQ(image.Open(dir.file("huge.img"), true), 0);  // MD5 over more than 4 GiB, against md5sum's
    EXPECT_EQ(static_cast<uint64_t>(image.ImageSize), 0x100001010ull);
    std::vector<STRUCT_UPDATE_ITEM> items;
    ASSERT_EQ(read_update_items(image, items), UPDATE_ITEMS_OK);
    EXPECT_EQ(items[0].record.sizeHighTag, 'H');
    EXPECT_EQ(items[1].record.offsetHighTag, 'H');
    std::vector<uint8_t> tailData(16);
    ASSERT_TRUE(image.GetData(static_cast<long long>(items[1].position), 16, tailData.data()));
    EXPECT_EQ(tailData, tail.data);

    auto shown = run_zentool(dir, {"SFI", "huge.img"});
    EXPECT_EQ(shown.status, 0);
    const std::string items_text =
        "Entry Count:2\r\n"
        "    EntryNo=0 ;    file=userdata.img;    partition=userdata;    type=image;    offset=0x1800;    "
        "size=0x100000010\r\n"
        "    EntryNo=1 ;    file=tail.img;    partition=tail;    type=image;    offset=0x100002000;    size=0x10\r\n";
    ASSERT_GE(shown.out.size(), items_text.size());
    EXPECT_EQ(shown.out.substr(shown.out.size() - items_text.size()), items_text);

    // EXF would write the 4 GiB of the first item out; instead point that item's record at its last 16
    // bytes (offset 0x100000800 in the update image) so both extracted items come from above 4 GiB.
    STRUCT_UPDATE_ITEM_RECORD record = items[0].record;
    record.sizeHighTag = 0;
    record.sizeHigh = 0;
    record.dataSizeLow = 16;
    record.offsetHighTag = 'H';
    record.offsetHigh = 1;
    record.dataOffsetLow = 0x800;
    FILE *package = fopen(dir.file("huge.img").c_str(), "r+b");
    ASSERT_NE(package, nullptr);
    ASSERT_EQ(fseeko(package, 0x1000 + 140, SEEK_SET), 0);
    ASSERT_EQ(fwrite(&record, sizeof(record), 1, package), 1u);
    fclose(package);

    ASSERT_EQ(mkdir(dir.file("out").c_str(), 0755), 0);
    auto extracted = run_zentool(dir, {"EXF", "huge.img", "out"});
    EXPECT_EQ(extracted.status, 0);
    EXPECT_EQ(read_file(dir.file("out/userdata.img")), as_string(big.data));
    EXPECT_EQ(read_file(dir.file("out/tail.img")), as_string(tail.data));
}

}  // namespace
