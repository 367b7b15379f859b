// The boot download into a mask-ROM board: every entry arrives whole, in order, with the loader's
// delays and the final pause and nothing more.
#include "device/BootEntries.hpp"
#include "device/DeviceOnBoard.hpp"
#include "image/FirmwareLayout.hpp"
#include "image/QXImage.hpp"
#include "tools/pack/PackBuilder.hpp"

using namespace testsupport;

namespace {

std::vector<uint8_t> bytes_of(size_t size, uint8_t seed)
{
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>(i * 31 + seed);
    return bytes;
}

// "471:4094" for every entry end in the trace.
std::vector<std::string> sizes_of(const std::vector<std::string> &ends)
{
    std::vector<std::string> sizes;
    for (const auto &end : ends) {
        size_t at = end.find(" size=");
        sizes.push_back(end.substr(6, 3) + ":" + end.substr(at + 6, end.find(' ', at + 1) - at - 6));
    }
    return sizes;
}

std::vector<std::string> entry_ends(vdev::Trace &trace)
{
    std::vector<std::string> ends;
    for (const auto &line : trace.matching({" entry="})) {
        size_t at = line.find(" entry=");
        ends.push_back(line.substr(at + 1, line.find(" result", at) - at - 1));
    }
    return ends;
}

}  // namespace

class BootDownload : public DeviceOnBoard {
protected:
    // Writes the loader to a ".bin" path and opens it the way DB does.
    CQXImage &Loader(const zenpack::LoaderSpec &spec)
    {
        std::vector<uint8_t> bytes;
        std::string error;
        EXPECT_TRUE(zenpack::build_loader(spec, bytes, error)) << error;
        std::string path = dir.file("loader" + std::to_string(++m_loaders) + ".bin");
        m_lastPath = path;
        write_file(path, std::string(bytes.begin(), bytes.end()));
        m_images.push_back(std::make_unique<CQXImage>());
        EXPECT_EQ(m_images.back()->Open(path, false), 0);
        return *m_images.back();
    }

    std::vector<std::unique_ptr<CQXImage>> m_images;
    int m_loaders = 0;
    std::string m_lastPath;
};

TEST_F(BootDownload, EveryEntryArrivesWholeWithItsDelay)
{
    vdev::Board &board = Add("port=1-2,mode=maskrom");
    zenpack::LoaderSpec spec;
    spec.entries = {
        {ENTRY_471, "empty", {}, 100},
        {ENTRY_471, "ddr", bytes_of(4094, 1), 0},
        {ENTRY_471, "odd", bytes_of(4095, 2), 5},
        {ENTRY_472, "usb", bytes_of(4096, 3), 7},
        {ENTRY_472, "big", bytes_of(10000, 4), 0},
        {ENTRY_472, "tiny", bytes_of(1, 5), 0},
        {ENTRY_LOADER, "FlashBoot", bytes_of(700, 6), 0},
    };
    CQXImage &loader = Loader(spec);
    auto device = Open(0x12, &loader);
    int64_t start = usb.nowMs();
    EXPECT_EQ(device->DownloadBoot(), 0);
    // The empty entry neither goes out nor waits; the rest wait as the loader says, then one second.
    EXPECT_EQ(usb.nowMs() - start, 5 + 7 + 1000);
    // A payload of 4095 bytes goes out with one pad byte before its checksum.
    EXPECT_EQ(sizes_of(entry_ends(usb.trace())),
              (std::vector<std::string>{"471:4094", "471:4096", "472:4096", "472:10000", "472:1"}));
    EXPECT_EQ(entry_ends(usb.trace()), expected_entry_lines(m_lastPath));
    EXPECT_EQ(board.mode(), vdev::BoardMode::MaskRomLoaded);
    EXPECT_EQ(static_cast<int>(device->LastError), 0);
}

TEST_F(BootDownload, OnlyA472EntryAndNoChecksums)
{
    Add("port=1-2,mode=maskrom,boot_crc=none");
    zenpack::LoaderSpec spec;
    spec.noBootCrc = true;
    spec.entries = {{ENTRY_472, "usb", bytes_of(300, 7), 0}};
    CQXImage &loader = Loader(spec);
    auto device = Open(0x12, &loader);
    int64_t start = usb.nowMs();
    EXPECT_EQ(device->DownloadBoot(), 0);
    EXPECT_EQ(usb.nowMs() - start, 1000);
    EXPECT_EQ(sizes_of(entry_ends(usb.trace())), (std::vector<std::string>{"472:300"}));
    EXPECT_EQ(entry_ends(usb.trace()), expected_entry_lines(m_lastPath, "none"));
}

TEST_F(BootDownload, AFailedRequestNamesTheEntry)
{
    struct Case {
        const char *fault;
        int lastError;
        const char *line;
    } cases[] = {
        {"ctrl-stall:2", 113, "ERROR:DownloadBoot-->Boot_VendorRequest471 failed,index(1)"},
        {"ctrl-stall:3", 114, "ERROR:DownloadBoot-->Boot_VendorRequest472 failed,index(0)"},
    };
    zenpack::LoaderSpec spec;
    spec.entries = {{ENTRY_471, "a", bytes_of(100, 1), 0},
                    {ENTRY_471, "b", bytes_of(100, 2), 0},
                    {ENTRY_472, "c", bytes_of(100, 3), 0}};
    CQXImage &loader = Loader(spec);
    uint8_t port = 1;
    for (const auto &c : cases) {
        ++port;
        Add("port=1-" + std::to_string(port) + ",mode=maskrom,fault=" + c.fault);
        auto device = Open(0x10 + port, &loader);
        EXPECT_EQ(device->DownloadBoot(), -4) << c.fault;
        EXPECT_EQ(static_cast<int>(device->LastError), c.lastError) << c.fault;
        EXPECT_TRUE(Logged(c.line)) << c.line;
    }

    // Without a loader there is no entry to read.
    Add("port=1-9,mode=maskrom");
    auto device = Open(0x19);
    EXPECT_EQ(device->DownloadBoot(), -2);
    EXPECT_EQ(static_cast<int>(device->LastError), 111);
    EXPECT_TRUE(Logged("ERROR:DownloadBoot-->GetEntry471Property failed,index(0)"));
}

TEST_F(BootDownload, HundredsOfKiBTakeNoTimeBeyondTheirDelays)
{
    Add("port=1-2,mode=maskrom");
    zenpack::LoaderSpec spec;
    spec.entries = {{ENTRY_471, "ddr", bytes_of(100 * 1024, 1), 10}, {ENTRY_472, "usb", bytes_of(200 * 1024, 2), 20}};
    CQXImage &loader = Loader(spec);
    auto device = Open(0x12, &loader);
    int64_t start = usb.nowMs();
    EXPECT_EQ(device->DownloadBoot(), 0);
    EXPECT_EQ(usb.nowMs() - start, 10 + 20 + 1000);
    // 25 and 50 requests of 4096 bytes, then the short ones that end the entries.
    EXPECT_EQ(usb.trace().matching({" ctrl ", "index=0471"}).size(), 26u);
    EXPECT_EQ(usb.trace().matching({" ctrl ", "index=0472"}).size(), 51u);
    EXPECT_EQ(sizes_of(entry_ends(usb.trace())), (std::vector<std::string>{"471:102400", "472:204800"}));
    EXPECT_EQ(entry_ends(usb.trace()), expected_entry_lines(m_lastPath));
}

// A delay of seconds or more comes from a damaged loader: the loader is refused before anything reaches
// the boot ROM, whichever entry carries it, and no time is spent waiting.
TEST_F(BootDownload, ADamagedEntryDelayIsRefusedBeforeAnythingIsSent)
{
    struct Case {
        int kind;
        uint32_t delay;
        int lastError;
        const char *line;
    } cases[] = {
        {ENTRY_471, 0xFFFFFFFFu, 128, "ERROR:DownloadBoot-->GetEntry471Property failed,index(1)"},
        {ENTRY_472, 5001, 128, "ERROR:DownloadBoot-->GetEntry472Property failed,index(1)"},
    };
    uint8_t port = 1;
    for (const auto &c : cases) {
        ++port;
        Add("port=1-" + std::to_string(port) + ",mode=maskrom");
        zenpack::LoaderSpec spec;
        spec.entries = {{c.kind, "good", bytes_of(100, 1), 5000},
                        {c.kind, "damaged", bytes_of(100, 2), c.delay},
                        {ENTRY_471, "ddr", bytes_of(100, 3), 0},
                        {ENTRY_472, "usb", bytes_of(100, 4), 0}};
        CQXImage &loader = Loader(spec);
        auto device = Open(0x10 + port, &loader);
        usb.trace().clear();
        int64_t start = usb.nowMs();
        EXPECT_EQ(device->DownloadBoot(), -2) << c.delay;
        EXPECT_EQ(usb.nowMs() - start, 0) << c.delay;
        EXPECT_TRUE(usb.trace().matching({" ctrl "}).empty()) << c.delay;
        EXPECT_EQ(static_cast<int>(device->LastError), c.lastError) << c.delay;
        EXPECT_TRUE(Logged(c.line)) << c.line;
        char detail[128];
        snprintf(detail, sizeof(detail), "ERROR:DownloadBoot-->entry delay of %u ms is more than 5000 ms,index(1)",
                 c.delay);
        EXPECT_TRUE(Logged(detail)) << detail;
    }
}

// An entry of size 0 is neither sent nor waited for: its delay, however long, refuses nothing.
TEST_F(BootDownload, TheDelayOfAnEntryThatIsNeverSentIsNoReasonToRefuse)
{
    Add("port=1-2,mode=maskrom");
    zenpack::LoaderSpec spec;
    spec.entries = {{ENTRY_471, "ddr", bytes_of(100, 1), 0},
                    {ENTRY_472, "empty", {}, 9000},
                    {ENTRY_472, "usb", bytes_of(100, 2), 0}};
    CQXImage &loader = Loader(spec);
    auto device = Open(0x12, &loader);
    usb.trace().clear();
    int64_t start = usb.nowMs();
    EXPECT_EQ(device->DownloadBoot(), 0);
    EXPECT_EQ(sizes_of(entry_ends(usb.trace())), (std::vector<std::string>{"471:100", "472:100"}));
    // The closing second only; the 9 s were not slept.
    EXPECT_LT(usb.nowMs() - start, 9000);
}
