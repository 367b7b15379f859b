/*
 * Runs CQXImage and the update-item helpers on packages written by the package builder. Each test
 * writes a package into a temporary directory and may patch bytes or append trailer bytes before
 * opening it. It then checks the header properties, the stored MD5 and extension trailer, the
 * result and ErrorCode pairs of failed opens, the item table, and reads bounded by GetData. The
 * last two tests call the file-type probes on hand-made bytes and on images made by external
 * tools.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "ImageFixtures.hpp"
#include "image/Checksum.hpp"
#include "image/ImageProbes.hpp"
#include "image/MD5Checksum.hpp"
#include "image/QXImage.hpp"
#include "image/UpdateItems.hpp"

using namespace imagetest;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

// Opening for both input and output keeps the file's length and other bytes, so only the bytes at
// offset are overwritten.
void patch(const std::string &path, size_t offset, const void *bytes, size_t length)
{
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(offset));
    file.write(static_cast<const char *>(bytes), static_cast<std::streamsize>(length));
}

// Gives the same 32-character text form that the package stores, so the two can be compared
// directly.
std::string md5_of(const std::string &bytes)
{
    CMD5Checksum md5;
    md5.Update(bytes.data(), bytes.size());
    return md5.Final();
}

TEST(Package, OpensWithHeaderFieldsLoaderAndTrailer)
{
    TempDir dir;
    zenpack::FirmwareSpec spec = standard_package_spec();
    // Non-default values go into fields the fixture leaves alone, so each property is read back
    // against a known number.
    spec.version2 = 0x11223344;
    spec.osType = 0x20;
    spec.headerWord53 = 0x1234;
    spec.storage = STORAGE_EMMC;
    write_package(spec, dir.file("update.img"));
    CQXImage image;
    ASSERT_EQ(image.Open(dir.file("update.img"), true), 0);
    EXPECT_EQ(static_cast<uint32_t>(image.Version), 0x01020003u);
    EXPECT_EQ(static_cast<uint32_t>(image.Version2), 0x11223344u);
    EXPECT_EQ(static_cast<uint32_t>(image.ChipType), kChipZT01);
    EXPECT_EQ(static_cast<uint32_t>(image.OsType), 0x20u);
    EXPECT_EQ(static_cast<uint16_t>(image.HeaderWord53), 0x1234);
    // The update image's size runs to the end of the last item: the raw item holds 100 bytes at
    // 0x3000, ending at 0x3064, and 0x3064 minus the image offset 0x1000 gives 0x2064.
    EXPECT_EQ(static_cast<uint32_t>(image.LoaderOffset), 0x800u);
    EXPECT_EQ(static_cast<uint32_t>(image.LoaderSize), 1834u);
    EXPECT_EQ(static_cast<uint32_t>(image.ImageOffset), 0x1000u);
    EXPECT_EQ(static_cast<uint64_t>(image.ImageSize), 0x2064u);
    EXPECT_FALSE(static_cast<bool>(image.FwSigned));
    EXPECT_FALSE(static_cast<bool>(image.IsLoaderFile));
    EXPECT_EQ(static_cast<uint32_t>(image.Storage), STORAGE_EMMC);
    // Storage can be assigned after Open, and the new value is read back.
    image.Storage = STORAGE_SD;
    EXPECT_EQ(static_cast<uint32_t>(image.Storage), STORAGE_SD);
    EXPECT_EQ(static_cast<int>(image.ErrorCode), 0);
    ASSERT_NE(image.Boot(), nullptr);
    EXPECT_EQ(static_cast<uint8_t>(image.Boot()->LoaderEntryCount), 2);

    std::string file = read_file(dir.file("update.img"));
    const char *md5 = nullptr;
    const uint8_t *extension = nullptr;
    // An unsigned package has an extension length of 0. The md5 pointer refers to the last 32
    // bytes, which equal the MD5 of everything before them.
    EXPECT_EQ(image.GetExtension(md5, extension), 0u);
    EXPECT_EQ(std::string(md5, 32), md5_of(file.substr(0, file.size() - 32)));
    uint32_t blockLength = 0;
    // The device block is 57 bytes taken from file offset 41 of the package header.
    const uint8_t *block = image.GetDeviceBlock(blockLength);
    EXPECT_EQ(blockLength, 57u);
    EXPECT_EQ(std::memcmp(block, file.data() + 41, 57), 0);

    std::vector<STRUCT_UPDATE_ITEM> items;
    ASSERT_EQ(read_update_items(image, items), UPDATE_ITEMS_OK);
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[0].partitionName, "parameter");
    EXPECT_EQ(items[0].position, 0x1800u);
    // The stored parameter item is 67 bytes, 12 more than the 55-byte text.
    EXPECT_EQ(items[0].size, 55u + 12u);
    EXPECT_EQ(items[3].fileName, "Image\\MiniLoaderAll.ldr");
    // An item without a partition gets the flash address 0xFFFFFFFF.
    EXPECT_EQ(items[3].record.flashAddress, 0xFFFFFFFFu);
    std::vector<uint8_t> data(100);
    // Item positions are absolute package offsets, so they go to GetData unchanged.
    ASSERT_TRUE(image.GetData(static_cast<long long>(items[3].position), data.size(), data.data()));
    EXPECT_EQ(data, pattern(100, 9));
}

TEST(Package, GetDataStaysInsideThePackage)
{
    TempDir dir;
    write_package(standard_package_spec(), dir.file("update.img"));
    CQXImage image;
    ASSERT_EQ(image.Open(dir.file("update.img"), false), 0);
    // Reads are bounded by the size recorded at Open. A read ending exactly there passes, even one
    // of zero bytes. One byte further, or a negative offset, fails with ErrorCode 206.
    const long long size = static_cast<long long>(image.PackageSize());
    uint8_t buffer[16];
    EXPECT_TRUE(image.GetData(size - 16, 16, buffer));
    EXPECT_TRUE(image.GetData(size, 0, buffer));
    EXPECT_FALSE(image.GetData(size - 15, 16, buffer));
    EXPECT_EQ(static_cast<int>(image.ErrorCode), 206);
    EXPECT_FALSE(image.GetData(-1, 1, buffer));
    EXPECT_EQ(static_cast<int>(image.ErrorCode), 206);

    // A file cut short after Open: the missing bytes fail the read, the ones still there are read.
    ASSERT_EQ(truncate(dir.file("update.img").c_str(), size - 8), 0);
    // After truncation the bound check still passes, but the missing bytes make the read itself
    // fail with 202. The range 24 to 8 bytes before the old end is still present and reads fine.
    EXPECT_FALSE(image.GetData(size - 16, 16, buffer));
    EXPECT_EQ(static_cast<int>(image.ErrorCode), 202);
    EXPECT_TRUE(image.GetData(size - 24, 16, buffer));
}

TEST(Package, OpenFailuresGiveTheirResultAndErrorCode)
{
    TempDir dir;
    write_package(standard_package_spec(), dir.file("good.img"));
    const std::string good = read_file(dir.file("good.img"));
    const uint32_t loaderOffset = 0x800;
    // Copies the 1834-byte loader out of the good package, changes it, and rewrites its own CRC so
    // that only the intended loader fault remains. The package MD5 is not updated, so every case
    // built this way opens without the MD5 check.
    auto loader_with = [&](const std::function<void(std::string &)> &change) {
        std::string bytes = good;
        std::string loader = bytes.substr(loaderOffset, 1834);
        change(loader);
        uint32_t crc = Crc32Boot(loader.data(), loader.size() - 4);
        std::memcpy(loader.data() + loader.size() - 4, &crc, 4);
        bytes.replace(loaderOffset, loader.size(), loader);
        return bytes;
    };
    // Upper-casing the stored hex fails the check, so the MD5 comparison is case-sensitive.
    std::string upperMd5 = good;
    for (size_t i = good.size() - 32; i < good.size(); ++i)
        upperMd5[i] = static_cast<char>(toupper(upperMd5[i]));
    std::string wrongMd5 = good;
    wrongMd5[0x3000] ^= 1;  // item data changes, stored MD5 does not
    std::string loaderCrc = good;
    // The flipped loader byte is left without a new CRC, so the loader CRC check fails with 208.
    loaderCrc[loaderOffset + 1000] ^= 1;
    std::string bigImage = good;
    uint32_t hugeImage = 0x7FFFFFFF;
    // The header field at 37 is the update image size. A size far past the file end fails with
    // -5/204 even when the MD5 is not checked.
    std::memcpy(bigImage.data() + 37, &hugeImage, 4);
    std::string bigLoader = good;
    uint32_t hugeLoader = 0xFFFFFF00;
    // The header field at 29 is set far beyond the file. This is refused with the same -6/208 as a
    // bad loader CRC.
    std::memcpy(bigLoader.data() + 29, &hugeLoader, 4);

    struct Case {
        const char *what;
        std::string bytes;
        bool checkMd5;
        int result;
        int errorCode;
    } cases[] = {
        {"good, checked", good, true, 0, 0},
        {"wrong tag", "QXFX" + good.substr(4), false, -4, 203},
        {"shorter than a header", good.substr(0, 101), false, -4, 203},
        {"MD5 mismatch, checked", wrongMd5, true, -5, 204},
        {"MD5 mismatch, not checked", wrongMd5, false, 0, 0},
        {"upper-case MD5 text", upperMd5, true, -5, 204},
        {"truncated inside the update image", good.substr(0, 0x3010), false, -5, 204},
        {"image size past the end", bigImage, false, -5, 204},
        {"loader CRC", loaderCrc, false, -6, 208},
        {"loader tag", loader_with([](std::string &l) { l.replace(0, 4, "BOOX"); }), false, -6, 209},
        {"loader merge version",
         loader_with([](std::string &l) { l.replace(0, 4, "LDR "), l.replace(10, 4, "\x01\x00\x00\x02", 4); }),
         false, -6, 210},
        {"loader past the end", bigLoader, false, -6, 208},
    };
    // The expected pairs fall into groups. -4/203 covers a wrong tag or a file shorter than 102
    // bytes. -5/204 covers an MD5 mismatch or an image range outside the file, whether or not MD5
    // is checked. -6 comes with 208, 209 or 210 for loader CRC or bounds, tag, and merge version.
    for (const Case &c : cases) {
        write_file(dir.file("case.img"), c.bytes);
        CQXImage image;
        EXPECT_EQ(image.Open(dir.file("case.img"), c.checkMd5), c.result) << c.what;
        EXPECT_EQ(static_cast<int>(image.ErrorCode), c.errorCode) << c.what;
    }
    CQXImage missing;
    // Both a missing path and a directory give -1.
    EXPECT_EQ(missing.Open(dir.file("missing.img"), false), -1);
    EXPECT_EQ(missing.Open(dir.path(), false), -1);
    CQXImage outside;
    // The window starts at 16 and is as long as the whole file, so it runs 16 bytes past the end.
    // This gives -3 with ErrorCode 202.
    EXPECT_EQ(outside.Open(dir.file("good.img"), false, 16, static_cast<long long>(good.size())), -3);
    EXPECT_EQ(static_cast<int>(outside.ErrorCode), 202);
}

TEST(Package, TrailerOf95BytesIsUnsignedAnd96IsSigned)
{
    TempDir dir;
    // Unsigned package plus 63 extra bytes: 95 bytes follow the update image.
    write_package(standard_package_spec(), dir.file("p95.img"));
    // The original 32 MD5 bytes plus 63 appended ones leave 95 bytes after the update image. That
    // is still read as unsigned, and the MD5 is taken from the final 32 bytes, the 'e' run.
    std::string bytes = read_file(dir.file("p95.img")) + std::string(31, 'x') + std::string(32, 'e');
    write_file(dir.file("p95.img"), bytes);
    CQXImage unsignedImage;
    ASSERT_EQ(unsignedImage.Open(dir.file("p95.img"), false), 0);
    EXPECT_FALSE(static_cast<bool>(unsignedImage.FwSigned));
    const char *md5;
    const uint8_t *extension;
    EXPECT_EQ(unsignedImage.GetExtension(md5, extension), 0u);
    EXPECT_EQ(std::string(md5, 32), std::string(32, 'e'));

    zenpack::FirmwareSpec spec = standard_package_spec();
    spec.extension = pattern(64, 11);
    // A 64-byte extension makes the trailer 96 bytes, so FwSigned is set and GetExtension returns
    // all 64 bytes.
    write_package(spec, dir.file("p96.img"));
    CQXImage signedImage;
    ASSERT_EQ(signedImage.Open(dir.file("p96.img"), true), 0);
    EXPECT_TRUE(static_cast<bool>(signedImage.FwSigned));
    ASSERT_EQ(signedImage.GetExtension(md5, extension), 64u);
    EXPECT_EQ(std::vector<uint8_t>(extension, extension + 64), spec.extension);

    // At most 512 extension bytes are kept.
    std::string longer = read_file(dir.file("p96.img")) + std::string(600, 'z');
    write_file(dir.file("plong.img"), longer);
    CQXImage longImage;
    ASSERT_EQ(longImage.Open(dir.file("plong.img"), true), 0);
    EXPECT_EQ(longImage.GetExtension(md5, extension), 512u);
}

TEST(Package, BinInThePathMeansAPlainLoaderFile)
{
    TempDir dir;
    // The directory name contains "BIN", which makes Open read every file below it as a plain
    // loader. OsType and LoaderOffset are 0, and LoaderSize is the whole file.
    ASSERT_EQ(mkdir(dir.file("out.BIN.d").c_str(), 0755), 0);
    std::vector<uint8_t> loader = build_loader_bytes(standard_loader_spec());
    write_file(dir.file("out.BIN.d/loader.ldr"), as_string(loader));
    write_package(standard_package_spec(), dir.file("update.img"));
    write_file(dir.file("out.BIN.d/update.img"), read_file(dir.file("update.img")));

    CQXImage image;
    ASSERT_EQ(image.Open(dir.file("out.BIN.d/loader.ldr"), true), 0);
    EXPECT_TRUE(static_cast<bool>(image.IsLoaderFile));
    EXPECT_EQ(static_cast<uint32_t>(image.ChipType), kChipZT01);
    EXPECT_EQ(static_cast<uint32_t>(image.OsType), 0u);
    EXPECT_EQ(static_cast<uint32_t>(image.LoaderOffset), 0u);
    EXPECT_EQ(static_cast<uint32_t>(image.LoaderSize), 1834u);
    // A package in such a directory is read as a loader, and fails as one.
    CQXImage package;
    // Read as a loader, the package's first bytes fail the loader CRC check with 208.
    EXPECT_EQ(package.Open(dir.file("out.BIN.d/update.img"), false), -6);
    EXPECT_EQ(static_cast<int>(package.ErrorCode), 208);
}

TEST(Package, CountExtensionAndHighParts)
{
    TempDir dir;
    zenpack::FirmwareSpec spec = standard_package_spec();
    spec.items.clear();
    // Item i holds 10+i bytes, so the last item, i = 22, has 32 bytes.
    for (int i = 0; i < 23; ++i) {
        zenpack::ItemSpec item;
        item.partition = "p" + std::to_string(i);
        item.fileName = "p" + std::to_string(i) + ".img";
        item.flashAddress = 0x1000 * i;
        item.data = pattern(10 + i, i);
        spec.items.push_back(item);
    }
    spec.countExtension = 3;
    write_package(spec, dir.file("uf.img"));
    std::string bytes = read_file(dir.file("uf.img"));
    // With countExtension 3 the record table carries a marker at 128 holding the extension. The
    // count field at 136 holds 20, and update_item_count adds both to get 23.
    EXPECT_EQ(bytes.substr(0x1000 + 128, 4), std::string("Uf\x03\x00", 4));
    EXPECT_EQ(bytes.substr(0x1000 + 136, 4), std::string("\x14\x00\x00\x00", 4));  // 20 in the count field
    CQXImage image;
    ASSERT_EQ(image.Open(dir.file("uf.img"), true), 0);
    EXPECT_EQ(update_item_count(reinterpret_cast<const uint8_t *>(bytes.data()) + 0x1000), 23u);
    EXPECT_EQ(update_header_size(23), 4096u);
    std::vector<STRUCT_UPDATE_ITEM> items;
    ASSERT_EQ(read_update_items(image, items), UPDATE_ITEMS_OK);
    ASSERT_EQ(items.size(), 23u);
    // A header holding 23 records is 4096 bytes, so the first item's data starts 4096 bytes after
    // the image offset 0x1000.
    EXPECT_EQ(items[0].position, 0x1000u + 4096u);
    std::vector<uint8_t> last(items[22].size);
    ASSERT_TRUE(image.GetData(static_cast<long long>(items[22].position), last.size(), last.data()));
    EXPECT_EQ(last, pattern(32, 22));

    // High parts read from the record tail: size 0x10 with 'H' and high part 1 is 0x100000010.
    STRUCT_UPDATE_ITEM_RECORD record = items[0].record;
    record.sizeHighTag = 'H';
    record.sizeHigh = 1;
    record.dataSizeLow = 0x10;
    record.offsetHighTag = 'H';
    record.offsetHigh = 2;
    EXPECT_EQ(update_item_size(record), 0x100000010u);
    // The high offset part 2 adds 0x200000000 to the image offset and the low offset.
    EXPECT_EQ(update_item_position(image, record), 0x1000u + 0x200000000u + record.dataOffsetLow);
}

TEST(Package, ItemTableLargerThanThePackageIsNotRead)
{
    TempDir dir;
    write_package(standard_package_spec(), dir.file("update.img"));
    // The count is not checked at Open. Only read_update_items notices that a table this large
    // cannot fit in the package, and it reports no entries.
    uint32_t count = 0x7FFFFFFF;
    patch(dir.file("update.img"), 0x1000 + 136, &count, 4);
    CQXImage image;
    ASSERT_EQ(image.Open(dir.file("update.img"), false), 0);
    std::vector<STRUCT_UPDATE_ITEM> items;
    EXPECT_EQ(read_update_items(image, items), UPDATE_ITEMS_NO_ENTRIES);
    // An image header that starts near the end cannot give its first 1932 bytes.
    uint32_t imageOffset = static_cast<uint32_t>(read_file(dir.file("update.img")).size() - 1900);
    uint32_t zero = 0;
    patch(dir.file("update.img"), 33, &imageOffset, 4);
    // The image size is set to 0 so that Open's range check passes with the moved offset. The
    // header read then comes up short, giving UPDATE_ITEMS_NO_HEADER.
    patch(dir.file("update.img"), 37, &zero, 4);
    CQXImage late;
    ASSERT_EQ(late.Open(dir.file("update.img"), false), 0);
    EXPECT_EQ(read_update_items(late, items), UPDATE_ITEMS_NO_HEADER);
}

TEST(Package, Probes)
{
    TempDir dir;
    struct Case {
        std::string content;
        bool firmware, storage, sparse, ubi, jffs;
    } cases[] = {
        {"QXFW" + std::string(98, 0), true, false, false, false, false},
        {"QXFW" + std::string(97, 0), false, false, false, false, false},
        {"SSFW" + std::string(60, 0), false, true, false, false, false},
        {"SSFW" + std::string(59, 0), false, false, false, false, false},
        {std::string("\x3a\xff\x26\xed", 4) + std::string(24, 0), false, false, true, false, false},
        // The magic alone makes a sparse image: one cut inside its header is refused by the writers, never
        // written as plain data.
        {std::string("\x3a\xff\x26\xed", 4) + std::string(23, 0), false, false, true, false, false},
        {std::string("\x3a\xff\x26\xed", 4), false, false, true, false, false},
        {std::string("\x3a\xff\x26", 3), false, false, false, false, false},
        {std::string("\x85\x19\x01\xe0", 4), false, false, false, false, true},
        {std::string("\x85\x19\x03\x20", 4), false, false, false, false, true},
        {std::string("UBI#"), false, false, false, true, false},
        {std::string("\x44\x68\x61\x00", 4), false, false, false, true, false},
        {std::string("UBI"), false, false, false, false, false},
    };
    const std::string path = dir.file("probe");
    // Each probe needs a minimum length. The update firmware tag needs 102 bytes and the storage
    // tag 64 bytes. The sparse probe needs only its four magic bytes. Both UBI starts and both
    // JFFS starts need four bytes, so the three-byte "UBI" fails.
    for (const Case &c : cases) {
        write_file(path, c.content);
        EXPECT_EQ(is_update_firmware(path.c_str()), c.firmware) << c.content.size();
        EXPECT_EQ(is_storage_firmware(path.c_str()), c.storage) << c.content.size();
        EXPECT_EQ(is_sparse_image(path.c_str()), c.sparse) << c.content.size();
        EXPECT_EQ(is_ubi_image(path.c_str(), nullptr), c.ubi) << c.content.size();
        EXPECT_EQ(is_jffs_image(path.c_str()), c.jffs) << c.content.size();
    }
    const std::string missing = dir.file("missing");
    // A missing file is false for every probe.
    EXPECT_FALSE(is_update_firmware(missing.c_str()));
    EXPECT_FALSE(is_ubi_image(missing.c_str(), nullptr));
}

TEST(Package, UbiProbeGivesTheVidHeaderOffsetOfARealImage)
{
    TempDir dir;
    // A real UBI image from ubinize: 2 KiB pages, so the VID header sits at 2048.
    write_file(dir.file("data.bin"), std::string(4096, 'u'));
    write_file(dir.file("ubi.ini"), "[data]\nmode=ubi\nimage=" + dir.file("data.bin") +
                                        "\nvol_id=0\nvol_type=static\nvol_name=data\n");
    auto result = testsupport::run_program(
        {"/usr/sbin/ubinize", "-o", dir.file("image.ubi"), "-m", "2048", "-p", "128KiB", dir.file("ubi.ini")});
    ASSERT_EQ(result.status, 0) << result.err;
    uint32_t vidOffset = 0;
    // The VID header offset comes from the UBI image itself, here the 2048 passed to ubinize with
    // -m.
    EXPECT_TRUE(is_ubi_image(dir.file("image.ubi").c_str(), &vidOffset));
    EXPECT_EQ(vidOffset, 2048u);
    ASSERT_EQ(mkdir(dir.file("root").c_str(), 0755), 0);
    write_file(dir.file("root/file.txt"), "jffs2 content");
    auto jffs = testsupport::run_program(
        {"/usr/sbin/mkfs.jffs2", "-r", dir.file("root"), "-o", dir.file("image.jffs2"), "-e", "128KiB"});
    ASSERT_EQ(jffs.status, 0) << jffs.err;
    EXPECT_TRUE(is_jffs_image(dir.file("image.jffs2").c_str()));
    auto sparse = testsupport::run_program({"/usr/bin/img2simg", dir.file("data.bin"), dir.file("data.simg")});
    ASSERT_EQ(sparse.status, 0) << sparse.err;
    EXPECT_TRUE(is_sparse_image(dir.file("data.simg").c_str()));
    // A UBI image is not taken for sparse, so the sparse probe looks at the leading magic and not
    // just at any image.
    EXPECT_FALSE(is_sparse_image(dir.file("image.ubi").c_str()));
}

}  // namespace
