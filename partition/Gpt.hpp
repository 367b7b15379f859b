// GUID Partition Table built from a partition list: protective MBR, header and entry array,
// and the backup copy kept at the end of the disk.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "QXTypes.hpp"

inline constexpr uint32_t GPT_ENTRY_COUNT = 128;
inline constexpr uint32_t GPT_ENTRY_SIZE = 128;
inline constexpr uint32_t GPT_ENTRY_ARRAY_BYTES = GPT_ENTRY_COUNT * GPT_ENTRY_SIZE;
inline constexpr uint32_t GPT_HEADER_SIZE = 92;

// Byte offsets inside the header and inside one entry.
namespace gpt_layout {
inline constexpr size_t kSignature = 0, kRevision = 8, kHeaderSize = 12, kHeaderCrc = 16, kMyLba = 24,
                        kAlternateLba = 32, kFirstUsableLba = 40, kLastUsableLba = 48, kDiskGuid = 56,
                        kEntryArrayLba = 72, kEntryCount = 80, kEntrySize = 84, kEntryArrayCrc = 88;
inline constexpr size_t kTypeGuid = 0, kUniqueGuid = 16, kFirstLba = 32, kLastLba = 40, kAttributes = 48,
                        kName = 56, kNameUnits = 36;
inline constexpr size_t kMbrPartition = 446, kMbrSignature = 510;
}  // namespace gpt_layout

// Sizes for a logical sector of lbaSize 512-byte sectors on a disk of diskSize 512-byte sectors.
struct GptGeometry {
    uint32_t lbaSize = 1;         // L
    uint32_t entrySectors = 0;    // E: the entry array takes E + 1 logical sectors
    uint32_t lastLba = 0;         // Z, in logical sectors
    uint32_t sectorCount = 0;     // N = Z + 1, in 32 bits
    size_t logicalBytes = 512;
    size_t masterBytes = 0;       // MBR, header, entry array
    size_t backupBytes = 0;       // entry array, header
    // The first 512-byte sector of the backup part on the device, and whether both parts fit.
    uint64_t backupSector = 0;
    bool fitsDisk = false;
};
// lbaSize must be at least 1. A disk size that is not a multiple of lbaSize is rounded down to
// whole logical sectors, so the backup header lies where the header says.
GptGeometry GetGptGeometry(uint32_t diskSize, uint32_t lbaSize);

// Sectors a partition that grows to the end of a GPT disk keeps free behind it: 33, or 64 on a disk of
// 0x800000 sectors and more, and never less than the backup part occupies.
uint32_t GptTailMargin(uint32_t diskSize, uint32_t lbaSize);

// Sectors a partition from target may fill: size, or for size 0xFFFFFFFF the rest of the flash less the tail
// margin when the layout is a GPT (none otherwise); 0 when nothing is left behind target.
uint64_t PartitionRoom(uint32_t flashSize, uint32_t lbaSize, bool gpt, uint64_t target, uint32_t size);

// The device's logical sector in 512-byte sectors from byte 9 of its flash information.
uint32_t LbaSizeFromFlashInfo(uint8_t lbaByte);

// A version-4 GUID from the system's random source, in GPT's mixed-endian byte order.
bool GenerateGuid(unsigned char guid[16]);
// 32 hexadecimal digits in text order to GPT's byte order; a non-digit counts as 0.
void ParseGuidString(const char *digits, unsigned char guid[16]);
// The usual text form of a GUID stored in GPT's byte order, upper case.
std::string FormatGuid(const unsigned char guid[16]);

extern const unsigned char GPT_EFI_SYSTEM_TYPE_GUID[16];

// Fills the master part at the start of buffer. Names in partitions are cut at their flags.
// growAlign: the flag of the text's last GROW_ALIGN line, none when it has no such line.
// False when the buffer is too small, more than 128 partitions are listed or no random GUID
// could be had.
bool BuildGpt(unsigned char *buffer, size_t bufferLength, std::vector<STRUCT_PARAM_ITEM> &partitions,
              const std::vector<STRUCT_CONFIG_ITEM> &guids, uint32_t diskSize, uint32_t lbaSize,
              std::optional<bool> growAlign);
// Fills the backup header (the last logical sector of backup) from the master part's header,
// whose alternate LBA says where the backup header lies.
void BuildBackupGptHeader(const unsigned char *master, unsigned char *backup, uint32_t lbaSize);
// The whole backup part: the entry array copied, then the backup header.
void BuildGptBackup(const unsigned char *master, unsigned char *backup, uint32_t lbaSize);

// Master and backup parts in one buffer, as the device paths write them.
bool BuildGptWithBackup(std::vector<unsigned char> &image, std::vector<STRUCT_PARAM_ITEM> &partitions,
                        const std::vector<STRUCT_CONFIG_ITEM> &guids, uint32_t diskSize, uint32_t lbaSize,
                        std::optional<bool> growAlign);

// Gives a master part built for a board the GUIDs the build drew at random, from the master part the board
// holds: the disk's, and each used entry's type GUID (not a fixed EFI one) and unique GUID (unless guids
// fixes it), then seals the header again. The backup part is to be built anew from it.
void AdoptBoardGptGuids(unsigned char *master, const unsigned char *boardMaster,
                        const std::vector<STRUCT_CONFIG_ITEM> &guids, uint32_t lbaSize);

// Each partition must start at or after the end of the one before; a size to the end of the
// storage leaves no room behind it. On failure, overlapped names the first partition at fault.
bool CheckPartitionOverlap(const std::vector<STRUCT_PARAM_ITEM> &partitions, std::string &overlapped);
