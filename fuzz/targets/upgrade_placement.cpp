// UF's whole placement list, on a virtual eMMC board: a package of fuzzed items (names, addresses, package
// sizes, data sizes, a parameter or an env block, a GPT or not) goes through the checks UF makes before its
// first write. Whatever they accept lands clear of the partition table, of the IDBlock copies' places and of
// every other write, and inside the board, as worked out here on its own.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "FuzzInput.hpp"
#include "comm/QXUsbComm.hpp"
#include "device/QXAndroidDevice.hpp"
#include "image/QXImage.hpp"
#include "scan/QXScan.hpp"
#include "tools/pack/PackBuilder.hpp"
#include "vdev/InProcessUsb.hpp"

namespace {

// A half-open sector range [first, end).
struct Range {
    uint64_t first, end;
};

// True only when both ranges are non-empty and overlap: {0,34} and {33,40} meet, but {0,34} and
// {34,40} do not.
bool meet(const Range &a, const Range &b) { return a.first < a.end && b.first < b.end && a.first < b.end && b.first < a.end; }

// Builds a fixed loader with four entries and code RC4 turned off. It does not depend on the
// input, so a build failure aborts.
std::vector<uint8_t> loader()
{
    zenpack::LoaderSpec spec;
    spec.codeRc4Off = true;
    spec.entries = {{ENTRY_471, "ddr", std::vector<uint8_t>(300, 3), 0},
                    {ENTRY_472, "usb", std::vector<uint8_t>(500, 4), 0},
                    {ENTRY_LOADER, "FlashData", std::vector<uint8_t>(3000, 5), 0},
                    {ENTRY_LOADER, "FlashBoot", std::vector<uint8_t>(20000, 6), 0}};
    std::vector<uint8_t> bytes;
    std::string error;
    if (!zenpack::build_loader(spec, bytes, error))
        abort();
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzInput in(data, size);
    const bool gpt = in.flag();
    const bool first4 = in.flag();
    const bool env = in.flag();
    const uint32_t flashSectors = 0x8000u << (in.u8() % 3);  // 16, 32 or 64 MiB
    static const char *const kNames[] = {"boot", "misc", "uboot", "logo", "rootfs", "user", "env"};
    // The process id keeps package and image paths apart when several fuzz processes share the
    // temporary directory.
    const std::string dir = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/zentool-fuzz-placement-" +
                            std::to_string(getpid());

    struct Item {
        std::string name;
        uint32_t address, psize;
        size_t bytes;
    };
    std::vector<Item> items;
    const unsigned count = in.u8() % 5 + 1;
    for (unsigned i = 0; i < count; ++i) {
        Item item;
        // Only the first six names are drawn, so "env" appears only as the env block. The index
        // suffix keeps item names unique.
        item.name = kNames[in.u8() % 6] + std::to_string(i);
        // Addresses reach up to 0xFF sectors past the board's end, so items that do not fit are
        // offered too.
        item.address = in.u32() % (flashSectors + 0x100);
        // 0xFFFFFFFF is written as the "-" size form below.
        item.psize = in.flag() ? 0xFFFFFFFF : in.u16();
        item.bytes = static_cast<size_t>(in.u16()) * 16;
        items.push_back(item);
    }
    // The "TYPE: GPT" line appears only when gpt is set.
    std::string text = std::string("FIRMWARE_VER:1.0\n") + (gpt ? "TYPE: GPT\n" : "") + "CMDLINE:mtdparts=qx:";
    for (size_t i = 0; i < items.size(); ++i) {
        char piece[96];
        if (items[i].psize == 0xFFFFFFFF)
            snprintf(piece, sizeof piece, "%s-@0x%x(%s)", i ? "," : "", items[i].address, items[i].name.c_str());
        else
            snprintf(piece, sizeof piece, "%s0x%x@0x%x(%s)", i ? "," : "", items[i].psize, items[i].address,
                     items[i].name.c_str());
        text += piece;
    }
    text += "\n";
    // Ranges from 8 to 0x4007. It is the parameter item's size in the package and, below, sets the
    // spacing of its eight copies.
    const uint32_t parameterSize = in.u16() % 0x4000 + 8;

    zenpack::FirmwareSpec spec;
    spec.chipType = 0x20;
    spec.loader = loader();
    // With env set, the package carries an env block at address 0 with size 0x40 instead of a
    // parameter, so no table writes are expected.
    const size_t envBytes = env ? in.u16() : 0;
    if (env) {
        spec.items.push_back({"env", "env.img", 0, 0x40, "", std::vector<uint8_t>(envBytes, 0x45)});
    } else {
        spec.items.push_back({"parameter", "parameter.txt", 0, parameterSize, "", std::vector<uint8_t>(text.begin(), text.end())});
    }
    for (const Item &item : items)
        spec.items.push_back({item.name, item.name + ".img", item.address, item.psize, "",
                              std::vector<uint8_t>(item.bytes, 0x5A)});
    const std::string package = dir + ".pkg";
    std::string error;
    // A package the builder refuses is not a placement case.
    if (!zenpack::build_firmware(spec, package, error))
        return 0;

    vdev::InProcessUsb usb;
    // The size in MiB is flashSectors / 2048, since there are 2048 sectors of 512 bytes per MiB.
    // first4 selects capability 05 instead of 01.
    const std::string board = "port=1-2,mode=loader,storage=emmc,size=" + std::to_string(flashSectors / 2048) +
                              "M,capability=" + (first4 ? "05" : "01") + ",image=" + dir + ".img";
    if (!usb.addBoard(board, error))
        abort();
    CQXScan scanner(30, 5);
    scanner.InitIdTables(0, 0);
    scanner.Search(7);
    STRUCT_QXUSB_DEVICE record{};
    if (!scanner.GetDevice(0, record))
        abort();
    bool opened = false;
    auto *comm = new CQXUsbComm(record, nullptr, opened);
    CQXImage image;
    // A package that will not open is not a case; its file is removed.
    if (image.Open(package.c_str(), false) != 0) {
        delete comm;
        unlink(package.c_str());
        return 0;
    }
    CQXAndroidDevice device(record);
    // Once the package has opened, the in-process board must answer, and any failure here aborts.
    if (!opened || !device.SetObject(&image, comm, nullptr) || !device.GetFlashInfo() || !device.ReadCapability())
        abort();
    // Only packages these checks accept go on to the placement checks.
    const int refused = device.CheckImageBeforeWrite();
    unlink(package.c_str());
    unlink((dir + ".img").c_str());
    if (refused != 0)
        return 0;

    // What is written, worked out from the package and the board alone.
    std::vector<Range> writes;
    // With first4 and a parameter (neither GPT nor env), every item lands 8192 sectors further on.
    const uint64_t shift = first4 && !gpt && !env ? 8192 : 0;
    if (!env && gpt) {
        // GPT writes cover the first 34 sectors and the last 33; for 16 MiB the backup is sectors
        // 32735 to 32768.
        writes.push_back({0, 34});
        writes.push_back({flashSectors - 33, flashSectors});
    } else if (!env) {
        // Each copy is the text plus 12 bytes, rounded up to sectors, and the copies are spaced
        // parameterSize/8 apart. For example, parameterSize 0x408 gives a spacing of 0x81, placing
        // copies at 0, 0x81 and so on up to 0x387.
        const uint64_t length = (text.size() + 12 + 511) / 512;
        const uint64_t start = first4 ? 8192 : 0;
        for (uint64_t k = 0; k < 8; ++k)
            writes.push_back({start + k * (parameterSize / 8), start + k * (parameterSize / 8) + length});
    }
    // Writes before this index are table copies. They are checked against items and IDBlock
    // places, but not against each other.
    const size_t tables = writes.size();
    if (envBytes != 0)
        writes.push_back({0, (envBytes + 511) / 512});
    for (const Item &item : items) {
        // An empty item writes nothing, so it has no range.
        if (item.bytes == 0)
            continue;
        const uint64_t target = item.address + shift;
        const uint64_t sectors = (item.bytes + 511) / 512;
        // Inside the board and inside the item's own room.
        if (target + sectors > flashSectors || (item.psize != 0xFFFFFFFF && sectors > item.psize))
            abort();
        writes.push_back({target, target + sectors});
    }
    // The boot ROM reads the copies from these sectors on; an env block may lie in front of them.
    const Range copies[] = {{64, 65}, {1088, 1089}};
    // Each write must miss both IDBlock sectors and every write listed after it.
    for (size_t i = 0; i < writes.size(); ++i) {
        for (const Range &copy : copies)
            if (meet(writes[i], copy))
                abort();
        for (size_t j = i + 1; j < writes.size(); ++j)
            if ((i >= tables || j >= tables) && meet(writes[i], writes[j]))
                abort();
    }
    return 0;
}
