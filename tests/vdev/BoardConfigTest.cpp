// SPEC strings and board files.
#include <gtest/gtest.h>

#include "support/TestSupport.hpp"
#include "vdev/model/BoardConfig.hpp"

namespace {

// With only a port given, the name falls back to the port path "1-2.3". storage=nand gets
// 256-sector blocks without a block_sectors key. fault=fail:0x15:3:2 splits into opcode 0x15, nth
// command 3 and value 2.
TEST(BoardConfig, SpecKeysAndDefaults)
{
    vdev::BoardConfig config;
    std::string error;
    ASSERT_TRUE(vdev::parse_board_spec(
        "port=1-2.3,mode=maskrom,storage=nand,size=64M,image=/tmp/x.img,serial=AB12,fault=fail:0x15:3:2", config,
        error))
        << error;
    ASSERT_TRUE(vdev::finish_board_config(config, error)) << error;
    EXPECT_EQ(config.port, "1-2.3");
    EXPECT_EQ(config.name, "1-2.3");
    EXPECT_EQ(config.mode, vdev::BoardMode::MaskRom);
    ASSERT_EQ(config.storages.size(), 1u);
    EXPECT_EQ(config.storages[0].kind, vdev::StorageKind::Nand);
    EXPECT_EQ(config.storages[0].sizeBytes, 64ull << 20);
    EXPECT_EQ(config.storages[0].image, "/tmp/x.img");
    EXPECT_EQ(config.storages[0].blockSectors, 256u);
    EXPECT_EQ(config.serial, "AB12");
    ASSERT_EQ(config.faults.size(), 1u);
    EXPECT_EQ(config.faults[0].opcode, 0x15);
    EXPECT_EQ(config.faults[0].nth, 3u);
    EXPECT_EQ(config.faults[0].value, 2u);
}

TEST(BoardConfig, RefusesWhatItCannotModel)
{
    // Each entry must be refused by one of the two stages and leave a message in error. Entries
    // with several keys, such as storage=nor,erased=0, are refused for the combination and not for
    // either key alone.
    const std::string bad[] = {
        "port=1",          "port=0-2",        "port=1-2.3.4.5.6.7.8.9", "port=1-16",       "mode=sleeping",
        "storage=floppy",  "size=12X",        "size=1000",              "colour=blue",     "fault=fail:0x15:0",
        "fault=explode:1", "fault=flip:9-3",  "capability=zz",          "endpoints=00",    "portless",
        "serial=" + std::string(60, 'x'),
        "erased=0x7f",     "reset_storage=first", "storage=nor,erased=0",   "storage=nand,erased=0x00", "size=16G,erased=0xff",
        "timing=slow",     "plug_at_ms=soon", "write_mbps=0",           "write_mbps=fast",
    };
    for (const auto &spec : bad) {
        vdev::BoardConfig config;
        std::string error;
        // The && stops after a failed parse, so either stage may be the one that refuses; the test
        // only asks that one of them does.
        bool ok = vdev::parse_board_spec(spec, config, error) && vdev::finish_board_config(config, error);
        EXPECT_FALSE(ok) << spec;
        EXPECT_FALSE(error.empty()) << spec;
    }
}

TEST(BoardConfig, BoardFileWithStoragesAndSpecOverrides)
{
    testsupport::TempDir dir;
    std::string file = dir.file("board.cfg");
    // Top-level lines set board keys, and each [storage] line opens a new storage that the
    // following keys fill in. "bad_blocks = 4 0:7" gives two entries.
    testsupport::write_file(file,
                            "# two storages\nname = rig\nchip_info = 41 42 43 44\nfault = busy:3\n"
                            "[storage]\ntype = emmc\nsize = 4M\n[storage]\ntype = spinand\nsize = 8M\n"
                            "bad_blocks = 4 0:7\n");
    vdev::BoardConfig config;
    std::string error;
    // SPEC keys after file= are applied over the file, so port=2-1 and size=16M both take effect,
    // while the name still comes from the file.
    ASSERT_TRUE(vdev::parse_board_spec("file=" + file + ",size=16M,port=2-1", config, error)) << error;
    ASSERT_TRUE(vdev::finish_board_config(config, error)) << error;
    EXPECT_EQ(config.name, "rig");
    // chip_info fills the first four bytes, 0x41 to 0x44, and the byte after them stays zero.
    EXPECT_EQ(config.chipInfo[3], 0x44);
    EXPECT_EQ(config.chipInfo[4], 0x00);
    ASSERT_EQ(config.storages.size(), 2u);
    EXPECT_EQ(config.storages[0].sizeBytes, 16ull << 20);  // the SPEC refines the first storage
    EXPECT_EQ(config.storages[1].kind, vdev::StorageKind::SpiNand);
    EXPECT_EQ(config.storages[1].badBlocks.size(), 2u);
    // A storage with no image key gets a derived file name: board name "rig", storage index 1 and
    // kind "spinand" give "vdev-rig-1-spinand.img".
    EXPECT_EQ(config.storages[1].image, "vdev-rig-1-spinand.img");

    testsupport::write_file(file, "name = rig\nnot a pair\n");
    vdev::BoardConfig broken;
    EXPECT_FALSE(vdev::parse_board_spec("file=" + file, broken, error));
    // The parser refuses the line without '=', and its error names the file position ":2:", which
    // is the second line of the file.
    EXPECT_NE(error.find(":2:"), std::string::npos) << error;
}

TEST(BoardConfig, PortPathsAndSizes)
{
    uint8_t bus = 0;
    std::vector<uint8_t> ports;
    // "2-1.4.2" splits into bus 2 and the hub ports 1, 4 and 2. A hex port such as "0x1" is
    // refused.
    ASSERT_TRUE(vdev::parse_port_path("2-1.4.2", bus, ports));
    EXPECT_EQ(bus, 2);
    EXPECT_EQ(ports, (std::vector<uint8_t>{1, 4, 2}));
    EXPECT_FALSE(vdev::parse_port_path("2-0x1", bus, ports));
    uint64_t bytes = 0;
    // The suffix sets a binary shift, and lower-case k is accepted: 3G is 3<<30 and 512k is
    // 524288. A number too large for 64 bits is refused.
    ASSERT_TRUE(vdev::parse_size("3G", bytes));
    EXPECT_EQ(bytes, 3ull << 30);
    ASSERT_TRUE(vdev::parse_size("512k", bytes));
    EXPECT_EQ(bytes, 512u * 1024);
    EXPECT_FALSE(vdev::parse_size("99999999999999999999G", bytes));
}

}  // namespace
