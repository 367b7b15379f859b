// DI: images written into partitions named on the command line, the layout from a parameter file or from
// the device itself.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#include "base/Arguments.hpp"
#include "console/Output.hpp"
#include "base/ByteOrder.hpp"
#include "base/CapabilityFlags.hpp"
#include "base/Config.hpp"
#include "comm/QXUsbComm.hpp"
#include "console/Console.hpp"
#include "console/DeviceCommandSupport.hpp"
#include "device/IdbCopyPlaces.hpp"
#include "device/SectorClaims.hpp"
#include "image/ImageProbes.hpp"
#include "log/QXLog.hpp"
#include "partition/Gpt.hpp"
#include "partition/ParameterFile.hpp"
#include "writers/DeviceParameterReader.hpp"
#include "writers/DownloadImage.hpp"
#include "writers/WriterCommands.hpp"

namespace {

// Maps a short command-line option to the partition it writes.
struct Option {
    const char *option;
    const char *partition;
};
// Options are matched after lowercasing, so "-B" also means boot; "-re" is two letters, unlike the
// others.
constexpr Option kOptions[] = {
    {"-p", "parameter"}, {"-b", "boot"}, {"-k", "kernel"},  {"-s", "system"},   {"-r", "recovery"},
    {"-m", "misc"},      {"-u", "uboot"}, {"-t", "trust"}, {"-re", "resource"},
};

std::string partition_of(const std::string &option)
{
    std::string lower = to_lower(option);
    for (const Option &o : kOptions)
        if (lower == o.option)
            return o.partition;
    // An unlisted option names its partition by dropping the dash, keeping its case: "-Vendor"
    // gives "Vendor".
    return option.substr(1);
}

// The partition's name up to its first ":" (flags such as "grow" follow it).
std::string bare_name(const char *name)
{
    const char *colon = strchr(name, ':');
    // For example, "userdata:grow" gives "userdata", and a name without a colon is returned whole.
    return colon ? std::string(name, colon) : std::string(name);
}

// Reads the capability bytes without printing; sets the flags DI places its writes by.
void refresh_capability(const STRUCT_QXUSB_DEVICE &device, unsigned char (&capability)[8])
{
    // On any failure it returns quietly, leaving capability as the caller filled it and the
    // recorded flags unrefreshed.
    auto comm = open_transport(device);
    if (!comm) {
        QX_LOG("Error:%s->Fail to create comm object!", "read_capability");
        return;
    }
    int result = comm->QXU_ReadCapability(capability);
    if (result != 0) {
        QX_LOG("Error:%s->Fail to read capability,err=%d", "read_capability", result);
        return;
    }
    record_capability(capability);
}

// The boot ROM reads the first IDBlock copy from LBA 64 of direct-LBA storage; no layout puts a partition
// below 512 KiB. The later copies lie where the storage kind keeps them.
constexpr uint32_t kIdbAreaFirst = 64;
constexpr uint32_t kIdbAreaEnd = 1024;
// 8192 sectors of 512 bytes, 4 MiB; offsets move up by this when first4access is on and the layout
// is neither GPT nor env.
constexpr uint32_t kFirst4MiBSectors = 8192;

// A labelled sector range that no download may overlap; the label names it in the refusal message.
struct Reserved {
    const char *what;
    SectorClaim area;
};

// The write's range meets a reserved area or an IDBlock copy: says so, on the console and in the log.
bool clear_of(const std::vector<Reserved> &reserved, const IdbCopies &copies, const std::string &name, uint64_t first,
              uint64_t end)
{
    // IDBlock copies are checked first, then the reserved areas in order; the first hit names the
    // refusal.
    const SectorClaim claim{"", 1, first, end};
    const char *what = copies.hit_by(claim) ? "idblock" : nullptr;
    for (const Reserved &area : reserved)
        if (!what && area.area.overlaps(claim))
            what = area.what;
    if (!what)
        return true;
    QX_LOG("Error:%s->%s at 0x%08x overlaps the %s", "download_image_command", name.c_str(),
           static_cast<unsigned>(first), what);
    out_printf("%s at 0x%08x would overwrite the %s,nothing was written!\r\n", name.c_str(),
               static_cast<unsigned>(first), what);
    return false;
}

// Refuses, before anything is written, a partition or a parameter copy that would land on the board's own
// GPT or on an IDBlock copy.
bool partitions_stay_clear(const STRUCT_QXUSB_DEVICE &device, const std::vector<std::string> &names,
                           const std::vector<std::string> &paths, const std::vector<STRUCT_PARAM_ITEM> &partitions,
                           int parameterIndex, const unsigned char (&capability)[8])
{
    const LayoutFlags &layout = layout_flags();
    const CapabilityFlags &caps = capability_flags();
    // With neither a GPT layout nor direct-LBA storage nothing is reserved, so every write passes.
    if (!layout.gpt && !caps.directlba)
        return true;
    std::vector<Reserved> reserved;
    IdbCopies copies;
    if (caps.directlba) {
        // Sectors 64 to 1024 are always reserved on direct-LBA storage, even when the copy places
        // below cannot be read.
        reserved.push_back({"idblock", {"", 0, kIdbAreaFirst, kIdbAreaEnd}});
        auto comm = open_transport(device);
        // Bit 0x40 of the first capability byte is passed on as atBlockLba when the board's copy
        // places are looked up.
        const bool atBlockLba = capability[0] & 0x40;
        if (comm)
            if (auto places = board_idb_copy_places(*comm, atBlockLba, process_settings().norSingleIdb))
                copies = *places;
    }
    if (layout.gpt) {
        auto comm = open_transport(device);
        uint8_t info[512] = {0};
        if (!comm || comm->QXU_ReadFlashInfo(info) != 0)
            return true;  // the writers report a board that cannot say its size
        const GptGeometry geometry = GetGptGeometry(get_le32(info), LbaSizeFromFlashInfo(info[9]));
        // The master GPT is reserved from sector 0, and the backup from its sector up to the disk
        // size read from flash info.
        reserved.push_back({"gpt", {"", 0, 0, geometry.masterBytes / 512}});
        reserved.push_back({"gpt", {"", 0, geometry.backupSector, get_le32(info)}});
    }
    // The same 4 MiB shift the writers add, so the check sees the sectors the write will really
    // touch.
    const uint64_t shift = !layout.gpt && !layout.env && caps.first4access ? kFirst4MiBSectors : 0;
    for (size_t i = 0; i < names.size(); ++i) {
        // The parameter is checked below against its copy slots, not as a partition.
        if (static_cast<int>(i) == parameterIndex)
            continue;
        for (const STRUCT_PARAM_ITEM &partition : partitions) {
            // Only the first partition with this bare name is checked; a name missing from the
            // table passes here, and the download loop reports it.
            if (bare_name(partition.name) != names[i])
                continue;
            const uint64_t first = partition.offset + shift;
            // A size of 0xFFFFFFFF runs to the end of the flash, so only its first sector is
            // checked.
            const uint64_t end = partition.size == 0xFFFFFFFF ? first + 1 : first + partition.size;
            if (!clear_of(reserved, copies, names[i], first, end))
                return false;
            break;
        }
    }
    // The eight PARM copies share out the room before the first partition (a GPT has its own places).
    struct stat file {};
    // Nothing is checked when no parameter is written, the layout is a GPT, or the file cannot be
    // stat'ed.
    if (parameterIndex < 0 || layout.gpt || stat(paths[static_cast<size_t>(parameterIndex)].c_str(), &file) != 0)
        return true;
    // Sectors one copy fills: the file plus the block overhead, rounded up to whole sectors.
    const uint64_t sectors = (static_cast<uint64_t>(file.st_size) + PARM_OVERHEAD_BYTES + 511) / 512;
    // With the first partition at 0x2000 and PARM_COPY_COUNT at 8, the copies start 1024 sectors
    // apart. An empty table gives 0, putting every copy at the shift.
    const uint64_t slot = (partitions.empty() ? 0 : partitions.front().offset) / PARM_COPY_COUNT;
    for (uint32_t k = 0; k < PARM_COPY_COUNT; ++k)
        if (!clear_of({}, copies, "parameter", shift + k * slot, shift + k * slot + sectors))
            return false;
    return true;
}

}  // namespace

bool get_download_item(const std::vector<std::string> &args, std::vector<std::string> &names,
                       std::vector<std::string> &paths, int &parameterIndex)
{
    names.clear();
    paths.clear();
    parameterIndex = -1;
    // Items end at the first argument that is empty or does not start with "-"; later arguments
    // are ignored.
    for (size_t i = 0; i < args.size() && !args[i].empty() && args[i][0] == '-'; ++i) {
        std::string name = partition_of(args[i]);
        std::string path;
        // The next argument is the path unless it starts with "-"; an empty one is consumed, and
        // the path then comes from config.ini.
        if (i + 1 < args.size() && (args[i + 1].empty() || args[i + 1][0] != '-'))
            path = args[++i];
        if (path.empty()) {
            int item = find_config_item(name.c_str());
            if (item < 0) {
                QX_LOG("%s->%s is not existed in the config.ini!", "get_download_item", name.c_str());
                return false;
            }
            path = config_table()[static_cast<size_t>(item)].itemValue;
        } else {
            struct stat info {};
            // The path must name a regular file; when stat succeeds on something else, errno may
            // be 0 and EISDIR is logged instead.
            if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
                QX_LOG("%s->%s is not existed,err=%d!", "get_download_item", path.c_str(), errno ? errno : EISDIR);
                return false;
            }
        }
        // A repeated "-p" keeps both entries, but parameterIndex points at the last one.
        if (name == "parameter")
            parameterIndex = static_cast<int>(names.size());
        names.push_back(name);
        paths.push_back(path);
    }
    // No options at all counts as a failure.
    return !names.empty();
}

bool download_image_command(STRUCT_QXUSB_DEVICE &device, const std::vector<std::string> &args)
{
    std::vector<std::string> names, paths;
    int parameterIndex = -1;
    if (!get_download_item(args, names, paths, parameterIndex)) {
        out_puts("check download item failed!\r");
        return false;
    }
    std::vector<STRUCT_PARAM_ITEM> partitions;
    LayoutFlags &layout = layout_flags();
    // With a parameter file the layout comes from the file and the layout flags keep their values.
    // Otherwise the device read also sets layout.gpt, env and mcu, which the writers consult.
    bool parsed = parameterIndex >= 0
                      ? parse_parameter_file(paths[static_cast<size_t>(parameterIndex)], partitions)
                      : get_parameter_device(device, partitions, layout.gpt, layout.env, layout.mcu);
    if (!parsed) {
        out_puts("parameter is invalid,please check!\r");
        return false;
    }
    unsigned char capability[8] = {0};
    // The capability flags must be current before partitions_stay_clear and the writers read them.
    refresh_capability(device, capability);
    const CapabilityFlags &caps = capability_flags();
    QX_LOG("Info:start download,directlba=%d,first4access=%d,gpt=%d,env=%d", caps.directlba, caps.first4access,
           layout.gpt, layout.env);
    out_printf("directlba=%d,first4access=%d,gpt=%d,env=%d\r\n", caps.directlba, caps.first4access, layout.gpt,
           layout.env);
    // Every overlap check runs before the first write, so a refusal leaves the flash untouched.
    if (!partitions_stay_clear(device, names, paths, partitions, parameterIndex, capability))
        return false;

    // Items are written in command-line order, and the parameter is written at its own position in
    // that order.
    for (size_t i = 0; i < names.size(); ++i) {
        const char *path = paths[i].c_str();
        if (static_cast<int>(i) == parameterIndex) {
            STRUCT_PARAM_ITEM record{};
            strcpy(record.name, "parameter");
            // Offset stays 0, and the room before the first partition is shared among the
            // parameter copies.
            record.size = partitions.empty() ? 0 : partitions.front().offset;
            bool ok = layout.gpt ? download_gpt_parameter(device, path) : download_parameter(device, path, record);
            // Any compare dumps a writer saved are printed after each item, whether it succeeded
            // or not.
            print_saved_dumps();
            if (!ok)
                return false;
            continue;
        }
        const STRUCT_PARAM_ITEM *match = nullptr;
        for (const STRUCT_PARAM_ITEM &partition : partitions)
            if (bare_name(partition.name) == names[i]) {
                match = &partition;
                break;
            }
        if (!match) {
            // A name absent from the layout is reported and skipped; it does not fail the command.
            out_printf("No found %s in the parameter,please check!\r\n", names[i].c_str());
            continue;
        }
        QX_LOG("Info:start download %s,offset=0x%08x,partsize=0x%08x", names[i].c_str(), match->offset, match->size);
        out_printf("Download %s start...(0x%08x)\r\n", names[i].c_str(), match->offset);
        // The file's content, not its name, picks the sparse writer.
        bool ok = is_sparse_image(path) ? download_sparse_image(device, path, match->offset, match->size)
                                        : download_image(device, path, match->offset, match->size);
        print_saved_dumps();
        if (!ok)
            return false;
    }
    return true;
}
