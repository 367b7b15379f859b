// The device object of the product line: boot download, whole-flash and LBA erases, the bad-block
// survey and the low-level format.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "device/IDBlockPlacement.hpp"
#include "device/QXDevice.hpp"
#include "device/SectorClaims.hpp"
#include "image/UpdateItems.hpp"

// Progress of one pass of the image download; defined beside the stages.
struct ImagePassProgress;
// The stages, texts and result codes of one pass of the image download.
struct ImagePass;

// What reading one item of a package back from the board found: how many of the sectors it would have
// written hold other bytes, and the first of them; or that the board failed a read of it, at firstLba.
struct ItemVerdict {
    std::string name;
    uint64_t firstLba = 0;
    uint64_t differingSectors = 0;
    bool readFailed = false;
    bool ok() const { return differingSectors == 0 && !readFailed; }
};
using ItemVerdictSink = std::function<void(const ItemVerdict &)>;

class CQXAndroidDevice : public CQXDevice {
public:
    explicit CQXAndroidDevice(const STRUCT_QXUSB_DEVICE &device) : CQXDevice(device) {}
    ~CQXAndroidDevice() override = default;

    // 0; -2 an entry's size and delay could not be read; -3 its data; -4 a vendor request failed.
    int DownloadBoot() override;
    // 0 or -1.
    int EraseAllBlocks() override;
    // Fills the record set through BlocksStateRecord; 0 or -1.
    int GetBlocksState() override;

    bool EraseEmmc();
    bool EraseEmmcIDB();
    // 0, or the result of the write that failed.
    int EraseEmmcBlock(uint8_t chipSelect, uint32_t firstBlock, uint32_t blockCount);
    // sectorsPerCommand must not be 0.
    bool ErasePartition(uint32_t firstLba, uint32_t sectorCount, uint32_t sectorsPerCommand);
    // Erases the blocks of a UBI region by the stored geometry; eMMC needs none. The page size is not used.
    bool EraseUbiRegion(uint32_t target, uint32_t size, uint32_t pageBytes);
    bool LowerFormatDevice();

    // IDBlock construction (QXAndroidIDBlock.cpp).
    bool MakeSector0(uint8_t *sector) override;
    bool MakeSector1(uint8_t *sector) override;
    bool MakeSector2(uint8_t *sector) override;
    bool MakeSector3(uint8_t *sector) override;
    // 0; -1 no image; -2/-3 "FlashBoot" entry/data; -4/-5 "FlashData" entry/data; -6/-7 sector 2/3;
    // -8 the loader does not fit the IDBlock size the placement gave.
    int MakeIDBlockData(uint8_t *buffer) override;
    // 0; -1 no image; -2 no "FlashHead"; -3 its data; -4 another entry's data; -5 larger than the buffer.
    int MakeNewIDBlockData(uint8_t *buffer, size_t bytes);
    bool MakeSpareData(const uint8_t *sectors, uint32_t count, uint8_t *spare) override;
    bool GetLoaderSize();
    bool GetLoaderDataSize();
    bool GetLoaderHeadSize();
    bool CalcIDBCount(bool fromImage);
    int ReadMutilSector(uint32_t firstSector, uint32_t count, uint8_t *buffer);
    bool GetIDBData(int copies, uint8_t *buffer, uint32_t sectors);
    bool GetWriteBackData(int copies, uint8_t *buffer) { return GetIDBData(copies, buffer, 4); }
    bool GetOldSectorData();
    bool GetOldIDBData();
    bool FindBackupBuffer() override;
    bool FindBackupSector3();

    // IDBlock placement and writing (IDBlockWrite.cpp).
    int8_t FindIDBlock(int8_t first, int8_t &block) override;
    int FindAllIDBlock() override;
    bool ReserveIDBlock(int8_t first, int index) override;
    bool RemapIDBlock(int index) override;
    int PrepareIDB(bool &noIdb) override;
    int DownloadIDBlock(bool &writtenDirectly) override;
    int WriteIDBlock(const uint8_t *image, const uint8_t *spare, uint32_t sectors, bool eraseFirst) override;
    int WriteIDBWithDirect();
    bool BufferWriteBack() override;
    int EraseIDB() override;
    int EraseDirectLBABlock(uint32_t firstBlock, uint32_t blockCount);
    bool EraseMutilBlock(uint8_t chipSelect, uint32_t firstBlock, uint32_t blockCount, bool strong);
    bool IsEnvFirmware(bool &env);

    // Reads the old direct-LBA IDBlock (or the backup record) into the backup sector 3.
    bool KeepDirectSector3();
    // Set when the last write-back found no place on the board for its record: the path of the
    // file in the log directory that holds the record's bytes instead (empty when it could not be saved).
    const std::optional<std::string> &LostRecordFile() const { return m_lostRecordFile; }

    int IdbCopiesFound() const { return m_idbFound; }
    bool EnvFirmware() const { return m_envFirmware; }
    bool FormatAfterIdb() const { return m_formatAfterIdb; }
    // The old header sector n (plain), or null before one was read.
    const uint8_t *OldSector(int n) const { return m_oldSectors[n].get(); }
    const uint8_t *BackupSector3() const { return m_backupSector3; }
    // Writes and checks every partition image of the package; 0 or a negative code (ImageDownload.cpp).
    int DownloadImage();
    // Reads every item of the package back from where DownloadImage puts it and compares, without writing;
    // a differing sector does not end the pass. The sink hears each item as it is done. 0 when every item
    // was read (allMatch tells whether all were equal), or a negative code as DownloadImage returns them.
    int VerifyImage(const ItemVerdictSink &sink, bool &allMatch);
    bool MakeParamFileBuffer(const STRUCT_UPDATE_ITEM &item);
    bool GetParameterGptFlag(const STRUCT_UPDATE_ITEM &item);
    // Moves the item's parameter area by its mtdpart.addr and checks that the eight copies fit.
    bool CheckParamPartSize(STRUCT_UPDATE_ITEM &item);
    bool IsSparseImage(const STRUCT_UPDATE_ITEM &item);
    long long GetSparseImageSize(const STRUCT_UPDATE_ITEM &item);
    bool IsUbiImage(const STRUCT_UPDATE_ITEM &item);
    bool IsJffsImage(const STRUCT_UPDATE_ITEM &item);
    // The checks DownloadImage makes before its first write, made before the IDBlock is written: the places
    // of the package's writes against each other, the partition table and the IDBlock copies, and the room
    // each item has on the board. Reads the package only; 0 or the code DownloadImage would fail with.
    int CheckImageBeforeWrite();
    // The log line that gives the reason of the last refusal of CheckImageBeforeWrite.
    const std::string &Refusal() const { return m_refusal; }
    // The transfer size DownloadImage chose, in units of 16 KiB.
    uint32_t DataBand() const { return m_band; }

private:
    bool QXA_Param_Download(const STRUCT_UPDATE_ITEM &item, ImagePassProgress &progress);
    bool QXA_Param_Check(const STRUCT_UPDATE_ITEM &item, ImagePassProgress &progress);
    bool QXA_Gpt_Download(const STRUCT_UPDATE_ITEM &item, ImagePassProgress &progress);
    bool QXA_Gpt_Check(const STRUCT_UPDATE_ITEM &item, ImagePassProgress &progress);
    bool QXA_File_Download(const STRUCT_UPDATE_ITEM &item, ImagePassProgress &progress);
    bool QXA_File_Check(const STRUCT_UPDATE_ITEM &item, ImagePassProgress &progress);
    bool QXA_SparseFile_Download(const STRUCT_UPDATE_ITEM &item, ImagePassProgress &progress);
    bool QXA_SparseFile_Check(const STRUCT_UPDATE_ITEM &item, ImagePassProgress &progress);
    // Runs pass over the items in table order; 0 or the pass's code of the first failing stage.
    // Refuses, before anything is written, a package whose writes would meet each other, the partition
    // table or the IDBlock copies; 0 or a negative code.
    int CheckPackageClaims(const std::vector<STRUCT_UPDATE_ITEM> &items, int parameter,
                           const std::vector<bool> &sparseMarks, const IdbCopies &copies);
    SectorClaim ItemClaim(const STRUCT_UPDATE_ITEM &item, size_t owner, bool sparse);
    uint64_t ItemRoom(const STRUCT_UPDATE_ITEM &item) const;
    // What the passes of one package work through: its items, which is the parameter, which are sparse,
    // and the bytes a pass covers.
    struct ImagePlan {
        std::vector<STRUCT_UPDATE_ITEM> items;
        int parameter = -1;
        std::vector<bool> sparseMarks;
        uint64_t total = 0;
    };
    int RunImagePass(const ImagePlan &plan, const ImagePass &pass, ImagePassProgress &progress,
                     const ItemVerdictSink &sink = nullptr);
    // What DownloadImage and VerifyImage share before their passes: the plan, the parameter or GPT layout,
    // the checks of the package's places and the band, then the log line that starts the `what` (download,
    // verify). 0 or a negative code.
    int PrepareImagePasses(ImagePlan &plan, const char *what);
    // What guards the IDBlock in a plan: its copies, and where the front-of-IDBlock test ends (0: no test).
    struct IdbGuard {
        IdbCopies copies;
        uint32_t frontEnd = 0;
    };
    // The plan and every check of it that needs no board command; 0 or a negative code.
    int PlanImagePasses(ImagePlan &plan, const IdbGuard &guard);
    // Where the IDBlock copies lie in the LBA view: those the last download wrote, else the places this
    // storage keeps them at, as long as the longer of the package's IDBlock and the one found on the board.
    // None on storage whose IDBlock lies outside the LBA view.
    IdbCopies IdbCopyPlaces();
    // The direct-LBA layout's settings for an IDBlock of `idbSectors` on this board.
    idblock::DirectSettings DirectIdbSettings(uint32_t idbSectors) const;
    // The item's target, its room and its size against the board's flash, with the stage's texts; a UBI
    // item's page as well.
    bool ItemFitsBoard(const STRUCT_UPDATE_ITEM &item, bool sparse);
    bool UbiPageMatches(const STRUCT_UPDATE_ITEM &item);
    // The GPT of the package's parameter for this board, master and backup part; false when none can be built.
    bool BuildGptBuffer();
    // The size of the board's user area behind the target of a FAT32 "user" image, for its boot sector.
    bool QueryUserSectors(const char *stage, uint32_t target, const uint8_t *piece, uint32_t bytes);
    // A compare that found bytes differing: in a verify pass notes the differing sectors and lets the pass
    // go on (true); otherwise false, and the stage fails.
    bool NoteDifference(uint64_t lba, const uint8_t *expected, const uint8_t *read, uint32_t bytes);
    // In a verify pass, notes that the board failed the read at lba.
    void NoteReadFailure(uint64_t lba);
    void Advance(ImagePassProgress &progress, uint64_t bytes);
    static const ImagePass kDownloadPass, kCheckPass;
    uint32_t ImageTarget(const STRUCT_UPDATE_ITEM &item) const;
    void AdjustPiece(const STRUCT_UPDATE_ITEM &item, uint64_t dataOffset, uint8_t *piece, uint32_t &bytes,
                     uint32_t capacity, bool &miscDone);
    void WaitAfterMismatch(const char *stage, uint64_t readDone);
    void SaveMismatch(const void *expected, const void *read, size_t length);
    // With send false only queries the entries and checks their delays, so a damaged loader is
    // refused before anything reaches the board.
    int SendEntries(int kind, bool send = true);
    uint8_t *OldSectorBuffer(int n);
    void DropOldSectors();
    // Erases copy i's blocks; the result of the command.
    int EraseIdbCopy(int index);
    // Erases the first block of every copy found before the write that the new runs do not cover.
    bool EraseStaleCopies();
    void SaveLostRecord(const uint8_t *record, size_t bytes);

    uint32_t m_codeBytes = 0;
    uint32_t m_dataBytes = 0;
    uint32_t m_codeSectors = 0;
    uint32_t m_dataSectors = 0;
    uint32_t m_headSectors = 0;
    int m_idbFound = 0;
    bool m_envFirmware = false;
    bool m_formatAfterIdb = false;
    IdbCopies m_idbCopies;  // those written by the last direct-LBA IDBlock download
    std::unique_ptr<uint8_t[]> m_oldSectors[4];
    std::vector<uint32_t> m_staleIdbBlocks;  // first blocks of the copies PrepareIDB found
    std::optional<std::string> m_lostRecordFile;
    std::vector<uint8_t> m_lostRecordSaved;  // the bytes in the file m_lostRecordFile names

    // Image download.
    std::vector<uint8_t> m_paramBuffer;  // the package's PARM block, whole sectors
    uint32_t m_paramLength = 0;
    std::vector<uint8_t> m_gptBuffer;    // master and backup parts
    std::vector<STRUCT_CONFIG_ITEM> m_gptGuids;  // the unique GUIDs the parameter fixes
    uint32_t m_band = 1;
    uint32_t m_userSectors = 0;
    bool m_imageEnv = false;
    ItemVerdict *m_verdict = nullptr;  // set while a verify pass reads the item
    // Whether the sparse stages write and check zero fills: decided by reading a sector the download just
    // erased; a verify, which erases nothing, compares them.
    bool m_zeroFillsWritten = true;
    std::string m_refusal;
};
