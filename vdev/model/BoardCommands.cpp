// The board's command set: what each opcode does in each mode.
#include <algorithm>
#include <cstring>

#include "vdev/model/Board.hpp"
#include "vdev/model/BoardWire.hpp"
#include "vdev/model/DeviceCodecs.hpp"

namespace vdev {

using namespace wire;

// ---------------------------------------------------------------- commands

Board::Response Board::executeMsc(const Cbw &cbw)
{
    // Mass-storage mode serves one command. Because the response keeps its defaults (status 0,
    // data stage sent), the exact switch wrapper succeeds with no data. The re-enumeration is only
    // scheduled here, so this command's status is answered first.
    Response r;
    static const uint8_t kSwitch[6] = {0xFF, 0xE0, 0xFF, 0xFF, 0xFF, 0xFE};
    // All four tests must hold: a 10-byte block, flags 0 (data-out direction), no data, and the
    // first six block bytes equal to the switch pattern. Bytes 6-9 of the block are not looked at.
    if (cbw.cbLength == 10 && cbw.flags == 0 && cbw.dataLength == 0 && memcmp(cbw.cb.data(), kSwitch, 6) == 0) {
        scheduleReenumeration(m_config.switchTo, false, m_config.unplugMs);
        r.note = std::string("switch=") + board_mode_name(m_config.switchTo);
        return r;
    }
    // Only the switch is modelled; other SCSI commands fail without a data stage.
    r.status = 1;
    r.dataSent = false;
    r.note = "refused=not-in-msc";
    return r;
}

// Checks run in a fixed order before dispatch: opcode rule, wrapper shape, data-out size, the
// length the opcode announces, then the mode gates. Every refusal up to the mode gates skips the
// data stage. Every later failure still sends the announced data-in length as zeros.
Board::Response Board::execute(const Cbw &cbw, const std::vector<uint8_t> &out)
{
    Response r;
    const uint8_t *cb = cbw.cb.data();
    uint8_t opcode = cb[0];
    // Address sits big-endian in block bytes 2-5 and count in bytes 7-8. Both are read for every
    // opcode, whether or not it uses them.
    uint32_t address = be32(cb + 2);
    uint16_t count = be16(cb + 7);
    const OpcodeRule *rule = find_rule(opcode);
    // Bit 7 of the wrapper flags set means data-in.
    bool in = cbw.flags & 0x80;

    // Clearing data and dataSent means only the status goes back. The lambda returns a copy of r,
    // so call sites simply return it.
    auto refuse = [&](const char *why) {
        r.status = 1;
        r.note = std::string("refused=") + why;
        r.data.clear();
        r.dataSent = false;
        r.residue = 0;
        return r;
    };
    // A well-formed command that fails still sends the data stage it announced.
    auto fail = [&](const char *why, size_t inLength) {
        r.status = 1;
        r.note = std::string("failed=") + why;
        r.data.assign(in ? inLength : 0, 0);
        r.residue = 0;
        return r;
    };

    if (!rule)
        return refuse("unknown-opcode");
    // Opcode 0x15 also takes a 13-byte block. That is the parity form, whose checksum
    // executeWriteLba reads from block bytes 9-12. The >16 test keeps the length within the
    // 16-byte cb array.
    bool cbLengthOk = cbw.cbLength == rule->cbLength || (opcode == 0x15 && cbw.cbLength == 13);
    if (rule->in != in || !cbLengthOk || cbw.cbLength > 16)
        return refuse("wrapper");
    // An empty out means no data stage has arrived yet. Any data that did arrive must match the
    // announced length exactly.
    if (!out.empty() && out.size() != cbw.dataLength)
        return refuse("short-data");

    // The data length each command announces.
    size_t expected = 0;
    uint32_t sectorSize = 0;
    // Example for 0x04/0x05: count 4 with dataLength 2112 gives 528-byte sectors; 2048 gives 512;
    // 2000 divides evenly but gives 500 and is refused.
    switch (opcode) {
    case 0x01: expected = 5; break;
    case 0x03: expected = 64; break;
    case 0x04:
    case 0x05:
        // Count 0 is refused before it can be used as a divisor.
        if (count == 0 || cbw.dataLength % count != 0)
            return refuse("length");
        sectorSize = cbw.dataLength / count;
        if (sectorSize != 512 && sectorSize != 528)
            return refuse("sector-size");
        expected = size_t(count) * sectorSize;
        break;
    case 0x14:
    case 0x15: expected = size_t(count) * 512; break;
    case 0x18: expected = cbw.dataLength; break;
    case 0x1A: expected = 11; break;
    case 0x1B: expected = 16; break;
    case 0x23: expected = count; break;
    // Efuse read sub-code 2 is the secure-state query, which executeEfuse answers with status
    // only, so it announces no data.
    case 0x24: expected = cb[1] == 2 ? 0 : count; break;
    // The communication log is accepted both with dataLength 0 and with count*512.
    case 0x28: expected = cbw.dataLength == 0 ? 0 : size_t(count) * 512; break;
    case 0x2B: expected = 4; break;
    case 0x2C: expected = 32; break;
    case 0xAA: expected = 8; break;
    default: expected = 0; break;
    }
    if (cbw.dataLength != expected)
        return refuse("length");
    // The communication log is sent by its sector count even though the wrapper announces none.
    if (opcode == 0x28)
        expected = size_t(count) * 512;
    // For 0x18 only the low 16 bits of the length are compared: dataLength 0x12345 needs count
    // 0x2345.
    if (opcode == 0x18 && (cbw.dataLength & 0xFFFF) != count)
        return refuse("length");

    // What the boot ROM answers before a loader runs.
    bool bootRom = m_mode == BoardMode::MaskRom;
    bool maskRom = m_mode == BoardMode::MaskRom || m_mode == BoardMode::MaskRomLoaded;
    // The boot ROM answers only test-ready, capability, chip info and the two efuse opcodes.
    if (bootRom && opcode != 0x00 && opcode != 0xAA && opcode != 0x1B && opcode != 0x23 && opcode != 0x24)
        return fail("boot-rom", expected);
    if ((opcode == 0x23 || opcode == 0x24) && !maskRom)
        return fail("efuse-not-in-loader", expected);

    Storage &storage = *m_storages[m_current];
    // These are the configured capability bytes, not capabilityNow, so a storage-dependent bit 0
    // does not gate any command here.
    const auto &caps = m_config.capability;
    switch (opcode) {
    case 0x00: return executeTestReady(cbw);
    case 0x01:
        r.data.assign(storage.config().flashId.begin(), storage.config().flashId.end());
        return r;
    case 0x03: {
        r.data.assign(64, 0);
        bool anyBad = false;
        // The 64-byte map is sent even when bad blocks are found. Only the status turns to 1.
        if (!storage.testBadBlocks(cbw.lun, address, count, r.data.data(), anyBad))
            return fail("range", 64);
        r.status = anyBad ? 1 : 0;
        return r;
    }
    case 0x04:
        if (count > 32)
            return fail("count", expected);
        r.data.assign(expected, 0);
        if (!storage.readSectors(address, count, sectorSize, r.data.data()))
            return fail("range", expected);
        // Bit 0 of each sector's first byte is flipped where [fault.first, fault.last] overlaps
        // the read. Example: fault 10-12 and a read at 11 of 4 sectors flip sectors 11 and 12, at
        // offsets 0 and sectorSize.
        for (const auto &fault : m_config.faults)
            if (fault.kind == FaultKind::RawBitFlip)
                for (uint64_t a = std::max<uint64_t>(fault.first, address); a <= fault.last && a < address + count; ++a) {
                    r.data[(a - address) * sectorSize] ^= 0x01;
                    r.note = "fault=raw-flip";
                }
        return r;
    case 0x05:
        if (count > 32)
            return fail("count", 0);
        // refusedUnerased only changes the note. Either way the write fails with status 1.
        if (!storage.writeSectors(address, count, sectorSize, out.data()))
            return fail(storage.refusedUnerased() ? "not-erased" : "range-or-bad-block", 0);
        return r;
    case 0x06:
    case 0x0B: {
        if (count > 16)
            return fail("count", 0);
        // 0x06 reaches the physical blocks (IDBlock area included), 0x0B the blocks of the LBA view.
        bool someFailed = false;
        // A false return means the erase could not run at all. Per-block failures come back
        // through someFailed and give status 1 without the fail path.
        if (!storage.eraseBlocks(cbw.lun, address, count, opcode == 0x0B, someFailed))
            return fail("chip-select", 0);
        r.status = someFailed ? 1 : 0;
        if (someFailed)
            r.note = "erase-failed";
        return r;
    }
    case 0x14:
        if (cb[1] != 0)
            return fail("sub-code", expected);
        return executeReadLba(cbw, address, count);
    case 0x15:
        if (cb[1] != 0)
            return fail("sub-code", 0);
        return executeWriteLba(cbw, address, count, out);
    case 0x18:
        if (cb[1] != 0xAA)
            return fail("sub-code", 0);
        // Each 0x18 replaces the whole RAM image with its data stage, so a later 0x18 discards an
        // earlier start block.
        m_ram = out;
        return r;
    case 0x19: {
        // The start block needs the RSPM magic, the value 3 at offset 4, and 56 bytes. That is
        // room for three 16-byte entries from offset 8. The note lists the first three words of
        // each entry.
        if (cb[1] != 0xAA || m_ram.size() < 56 || memcmp(m_ram.data(), "RSPM", 4) != 0 || le32(&m_ram[4]) != 3)
            return fail("no-start-block", 0);
        std::string entries;
        for (int i = 0; i < 3; ++i) {
            const uint8_t *e = &m_ram[8 + 16 * i];
            entries += fmt(" entry%d=%u:%u:%u", i + 1, le32(e), le32(e + 4), le32(e + 8));
        }
        r.note = "run-system" + entries;
        scheduleReenumeration(BoardMode::Off, false, m_config.unplugMs);
        return r;
    }
    case 0x1A: {
        std::vector<uint8_t> info = storage.flashInfo();
        r.data = info;  // may be longer than announced: the host reads up to 512 bytes
        return r;
    }
    case 0x1B:
        r.data.assign(m_config.chipInfo.begin(), m_config.chipInfo.end());
        return r;
    case 0x23:
    case 0x24: return executeEfuse(cbw, out);
    case 0x25:
        if (!storage.eraseLba(address, count))
            return fail("range", 0);
        return r;
    case 0x28: {
        // Either capability bit 0x04 or 0x10 of byte 0 enables the log.
        if (!(caps[0] & 0x14))
            return fail("no-com-log", expected);
        size_t length = size_t(count) * 512;
        r.data.assign(length, 0);
        // The log is "DEBU", the total length as little-endian u32, then the text. Example: 100
        // text bytes give length 108. With count 1 the host gets those 108 bytes and 404 zeros; a
        // longer log is cut at count*512.
        std::vector<uint8_t> log(8 + m_config.comLog.size());
        memcpy(log.data(), "DEBU", 4);
        put_le32(&log[4], static_cast<uint32_t>(log.size()));
        std::copy(m_config.comLog.begin(), m_config.comLog.end(), log.begin() + 8);
        memcpy(r.data.data(), log.data(), std::min(length, log.size()));
        return r;
    }
    case 0x2A: {
        if (!(caps[1] & 0x02))
            return fail("no-switch-storage", 0);
        // The first storage whose code maps to the table index in cb[1] becomes current at once.
        // No re-enumeration follows.
        for (size_t i = 0; i < m_storages.size(); ++i)
            if (storage_index(m_storages[i]->code()) == cb[1]) {
                m_current = i;
                r.note = fmt("storage=%s", storage_kind_name(m_storages[i]->kind()));
                return r;
            }
        return fail("no-such-storage", 0);
    }
    case 0x2B:
        r.data.assign(4, 0);
        put_le32(r.data.data(), storage.code());
        return r;
    case 0x2C:
        if (!(caps[1] & 0x08))
            return fail("no-otp", expected);
        r.data.assign(m_config.otp.begin(), m_config.otp.end());
        return r;
    case 0xAA: {
        // resize pads with zeros or cuts the 8 bytes to the configured capability length.
        std::array<uint8_t, 8> now = capabilityNow();
        r.data.assign(now.begin(), now.end());
        r.data.resize(m_config.capabilityLength, 0);
        return r;
    }
    case 0xBB: {
        if (!(caps[1] & 0x10))
            return fail("no-usb3", 0);
        // The text comes from block bytes 1-8 and is cut at the first NUL, so "ABC" then zeros
        // gives "ABC". The board then re-enumerates in the same mode at super speed, with that
        // text as its serial.
        std::string text(reinterpret_cast<const char *>(cb + 1), 8);
        text = text.substr(0, text.find('\0'));
        if (text.empty())
            return fail("no-text", 0);
        m_serial = text;
        r.note = "usb3-serial=" + text;
        scheduleReenumeration(m_mode, true, m_config.unplugMs);
        return r;
    }
    case 0xFF: return executeReset(cb[1]);
    }
    // Reached by opcodes that have a rule but no case above.
    return fail("unhandled", expected);
}

// The order matters. Boot-ROM handling comes first, then the Stuck fault on sub-code 0, then a
// running format (which swallows every sub-code), and only then the sub-code switch.
Board::Response Board::executeTestReady(const Cbw &cbw)
{
    Response r;
    uint8_t sub = cbw.cb[1];
    // Total goes in the high 16 bits and current in the low: counters(100, 50) is 0x00640032.
    auto counters = [](uint32_t total, uint32_t current) { return (total & 0xFFFF) << 16 | (current & 0xFFFF); };
    // Boot-ROM polls are answered before m_zeroPolls is touched, so they never advance a Stuck
    // fault.
    if (m_mode == BoardMode::MaskRom) {
        if (sub != 0) {
            r.status = 1;
            r.note = "failed=boot-rom";
        }
        return r;
    }
    if (sub == 0x00) {
        // Counted across a format too, so a format can stand still in the middle.
        ++m_zeroPolls;
        // The Stuck fault covers value polls starting at the nth. With nth 3 and value 2, polls 3
        // and 4 are stuck. Testing >= first keeps the unsigned subtraction from wrapping.
        for (const auto &fault : m_config.faults)
            if (fault.kind == FaultKind::Stuck && m_zeroPolls >= fault.nth && m_zeroPolls - fault.nth < fault.value) {
                r.status = 1;
                r.residue = counters(100, 50);
                r.note = "stuck";
                return r;
            }
    }
    // Each poll of any sub-code advances the format by one. Example with formatSteps 3: start
    // answers 3/0, then polls give 3/1 and 3/2, and the third poll erases and answers ready. A
    // formatSteps of 0 or 1 ends on the first poll.
    if (m_formatting) {
        m_formatCurrent += 1;
        if (m_formatCurrent >= m_config.formatSteps) {
            m_formatting = false;
            for (auto &storage : m_storages)
                storage->format();
            r.note = "format-done";
            return r;
        }
        r.status = 1;
        r.residue = counters(m_config.formatSteps, m_formatCurrent);
        return r;
    }
    switch (sub) {
    case 0x00:
        // m_readyPolls counts only sub-code 0 polls that got past the boot ROM, the Stuck fault
        // and any format.
        ++m_readyPolls;
        for (const auto &fault : m_config.faults) {
            // With nth 2 and value 3, polls 2, 3 and 4 are busy, reporting 3/0, 3/1 and 3/2.
            if (fault.kind == FaultKind::Busy && m_readyPolls >= fault.nth && m_readyPolls - fault.nth < fault.value) {
                r.status = 1;
                r.residue = counters(fault.value, m_readyPolls - fault.nth);
                r.note = "busy";
                return r;
            }
            // A single busy answer whose current (5) exceeds its total (3).
            if (fault.kind == FaultKind::BusyOverrun && m_readyPolls == fault.nth) {
                r.status = 1;
                r.residue = counters(3, 5);
                r.note = "busy-overrun";
                return r;
            }
        }
        // Only Loader mode waits for the check block, not MaskRomLoaded. The residue stays 0, so
        // total reads 0.
        if (m_mode == BoardMode::Loader && m_config.loaderCheck && !m_checkPassed) {
            r.status = 1;
            r.note = "waiting-check";
        }
        return r;
    case 0xFD:
        // In other modes, or without low_format, 0xFD just answers ready.
        if ((m_mode != BoardMode::Loader && m_mode != BoardMode::MaskRomLoaded) || !m_config.lowFormat)
            return r;  // ready: no format
        m_formatting = true;
        m_formatCurrent = 0;
        r.status = 1;
        r.residue = counters(m_config.formatSteps, 0);
        r.note = "format-start";
        return r;
    case 0xF7: r.residue = counters(0, m_config.bandExponent); return r;
    case 0xF9: {
        // The configured user size wins over the current storage's LBA count. The result is
        // capped, so 2^32 sectors reports 0xFFFFFFFE.
        uint64_t sectors = m_config.userSectors ? m_config.userSectors : m_storages[m_current]->lbaSectors();
        r.residue = static_cast<uint32_t>(std::min<uint64_t>(sectors, 0xFFFFFFFE));
        return r;
    }
    }
    r.status = 1;
    r.note = "failed=sub-code";
    return r;
}

Board::Response Board::executeReadLba(const Cbw &cbw, uint64_t lba, uint32_t count)
{
    (void)cbw;
    Response r;
    size_t length = size_t(count) * 512;
    r.data.assign(length, 0);
    // The vendor window covers 256 items and needs capability byte 0 bit 0x02.
    if (lba >= kVendorStorageBase && lba <= kVendorStorageBase + 0xFF) {
        uint16_t id = static_cast<uint16_t>(lba - kVendorStorageBase);
        if (!(m_config.capability[0] & 0x02)) {
            r.status = 1;
            r.note = "failed=no-vendor-storage";
            return r;
        }
        for (const auto &item : m_vendorItems)
            if (item.first == id) {
                // An item goes back as id (le16 at 0), size (le16 at 4), zeros, then data from
                // byte 8. A 600-byte item therefore needs count 2 or more.
                if (length < 8 + item.second.size()) {
                    r.status = 1;
                    r.note = "failed=short-read";
                    return r;
                }
                put_le16(&r.data[0], id);
                put_le16(&r.data[4], static_cast<uint16_t>(item.second.size()));
                memcpy(&r.data[8], item.second.data(), item.second.size());
                r.note = fmt("vendor-item=%u", id);
                return r;
            }
        r.status = 1;
        r.note = "failed=no-vendor-item";
        return r;
    }
    // The check LBA is read as one sector: the stored 256 bytes, then again inverted until a block
    // has been accepted.
    if (lba == kLoaderCheckLba) {
        if (m_checkBlock.empty() || count != 1) {
            r.status = 1;
            r.note = "failed=no-check-block";
            return r;
        }
        memcpy(&r.data[0], m_checkBlock.data(), 256);
        memcpy(&r.data[256], m_checkBlock.data(), 256);
        if (!m_checkPassed)
            for (size_t i = 256; i < 512; ++i)
                r.data[i] = static_cast<uint8_t>(~r.data[i]);
        return r;
    }
    Storage &storage = *m_storages[m_current];
    // On failure the buffer is zeroed again, so only zeros are sent with status 1.
    if (!storage.readLba(lba, count, r.data.data())) {
        std::fill(r.data.begin(), r.data.end(), 0);
        r.status = 1;
        r.note = "failed=range";
        return r;
    }
    // This is the same flip as the raw fault, applied per 512-byte LBA sector.
    for (const auto &fault : m_config.faults)
        if (fault.kind == FaultKind::BitFlip)
            for (uint64_t s = std::max<uint64_t>(fault.first, lba); s <= fault.last && s < lba + count; ++s) {
                r.data[(s - lba) * 512] ^= 0x01;
                r.note = "fault=flip";
            }
    return r;
}

Board::Response Board::executeWriteLba(const Cbw &cbw, uint64_t lba, uint32_t count, const std::vector<uint8_t> &out)
{
    Response r;
    // The parity is 0x55AA plus the sum of the data's little-endian u32 words, wrapping at 2^32.
    // One data word of value 1 gives 0x55AB. A mismatch answers status 2, not 1.
    if (cbw.cbLength == 13) {
        uint32_t parity = 0x55AA;
        for (size_t i = 0; i + 4 <= out.size(); i += 4)
            parity += le32(&out[i]);
        if (parity != le32(&cbw.cb[9])) {
            r.status = 2;
            r.note = "failed=parity";
            return r;
        }
    }
    // A vendor write needs the 8-byte header. Its id must equal the LBA's item number and its size
    // must fit the data. The payload replaces any earlier item with that id, else it is appended.
    if (lba >= kVendorStorageBase && lba <= kVendorStorageBase + 0xFF) {
        uint16_t id = static_cast<uint16_t>(lba - kVendorStorageBase);
        if (!(m_config.capability[0] & 0x02) || out.size() < 8) {
            r.status = 1;
            r.note = "failed=no-vendor-storage";
            return r;
        }
        uint16_t size = le16(&out[4]);
        if (le16(&out[0]) != id || size > out.size() - 8) {
            r.status = 1;
            r.note = "failed=bad-vendor-item";
            return r;
        }
        std::vector<uint8_t> data(out.begin() + 8, out.begin() + 8 + size);
        bool replaced = false;
        for (auto &item : m_vendorItems)
            if (item.first == id) {
                item.second = data;
                replaced = true;
            }
        if (!replaced)
            m_vendorItems.emplace_back(id, data);
        r.note = fmt("vendor-item=%u size=%u", id, size);
        return r;
    }
    // Each check write replaces the stored block and re-decides acceptance. A later block whose
    // first 256 bytes are all zero withdraws the acceptance.
    if (lba == kLoaderCheckLba) {
        if (count != 1) {
            r.status = 1;
            r.note = "failed=check-block";
            return r;
        }
        m_checkBlock.assign(out.begin(), out.begin() + 512);
        m_checkPassed = std::any_of(out.begin(), out.begin() + 256, [](uint8_t b) { return b != 0; });
        r.note = m_checkPassed ? "check=accepted" : "check=rejected";
        return r;
    }
    // Any other LBA goes to the storage currently selected.
    if (!m_storages[m_current]->writeLba(lba, count, out.data())) {
        r.status = 1;
        r.note = "failed=range";
    }
    return r;
}

// 0x24 reads and 0x23 writes. Mode 0 requires block bytes 2-5 to be zero: it reads from offset 0,
// or writes at the offset in bytes 13-14. Mode 1 takes its offset from bytes 2-5.
Board::Response Board::executeEfuse(const Cbw &cbw, const std::vector<uint8_t> &out)
{
    Response r;
    const uint8_t *cb = cbw.cb.data();
    uint8_t mode = cb[1];
    uint16_t length = be16(cb + 7);
    bool read = cb[0] == 0x24;
    if (read && mode == 2) {
        r.status = m_config.secure ? 1 : 0;
        r.note = m_config.secure ? "secure" : "normal";
        return r;
    }
    if (mode > 1) {
        r.status = 1;
        r.data.assign(read ? length : 0, 0);
        r.note = "failed=mode";
        return r;
    }
    uint32_t offset = read ? (mode == 0 ? 0 : be32(cb + 2)) : (mode == 0 ? be16(cb + 13) : be32(cb + 2));
    // Testing offset first keeps size - offset from wrapping. Example: with 32 fuse bytes, offset
    // 30 and length 4 fails because 4 > 2.
    if ((mode == 0 && be32(cb + 2) != 0) || offset > m_efuse.size() || length > m_efuse.size() - offset) {
        r.status = 1;
        r.data.assign(read ? length : 0, 0);
        r.note = "failed=range";
        return r;
    }
    if (read) {
        r.data.assign(m_efuse.begin() + offset, m_efuse.begin() + offset + length);
    } else {
        // Fuses only ever blow: bits can be set, never cleared.
        for (uint16_t i = 0; i < length; ++i)
            m_efuse[offset + i] |= out[i];
    }
    return r;
}

// Sub-codes 0, 4 and 5 boot like the boot ROM, going to Loader only with a good IDBlock copy.
// Sub-code 6 always enters Loader and uses the copy only to pick the storage it returns on.
Board::Response Board::executeReset(uint8_t subCode)
{
    Response r;
    switch (subCode) {
    case 0:
    case 4:
    case 5: {
        std::optional<BootSource> source = bootSource();
        BoardMode next = source ? BoardMode::Loader : BoardMode::MaskRom;
        r.note = std::string("reset=") + board_mode_name(next);
        if (source)
            r.note += fmt(" idblock=%s:%llu", storage_kind_name(m_storages[source->storage]->kind()),
                          static_cast<unsigned long long>(source->place.first));
        scheduleReset(next, source);
        return r;
    }
    case 1: r.note = "reset-flag"; return r;
    case 2:
        r.note = "power-off";
        scheduleReenumeration(BoardMode::Off, false, m_config.unplugMs);
        return r;
    case 3:
        r.note = "reset=maskrom";
        scheduleReset(BoardMode::MaskRom, std::nullopt);
        return r;
    case 6:
        r.note = "reset=loader";
        scheduleReset(BoardMode::Loader, bootSource());
        return r;
    }
    r.status = 1;
    r.note = "failed=sub-code";
    return r;
}

// The board comes back on the storage it booted from; without a loader from storage, on the first.
void Board::scheduleReset(BoardMode mode, const std::optional<BootSource> &source)
{
    // -1 leaves the current storage in place. Otherwise the board returns on the storage of the
    // boot copy, or on storage 0.
    int storage = m_config.resetKeepsStorage ? -1 : static_cast<int>(source ? source->storage : 0);
    scheduleReenumeration(mode, false, m_config.unplugMs, storage);
}

std::array<uint8_t, 8> Board::capabilityNow() const
{
    std::array<uint8_t, 8> caps = m_config.capability;
    // Direct LBA is a property of the storage in use; a given capability speaks for the first one.
    if (!m_config.capabilitySet || m_current != 0) {
        if (m_storages[m_current]->isRawNand())
            caps[0] &= static_cast<uint8_t>(~0x01);
        else
            caps[0] |= 0x01;
    }
    return caps;
}

std::optional<Board::BootSource> Board::bootSource() const
{
    // Capability byte 1 bit 0x01 picks the IDBlock form. Storages are tried in table order and the
    // first one with a good copy wins.
    bool newForm = m_config.capability[1] & 0x01;
    for (size_t i = 0; i < m_storages.size(); ++i)
        if (std::optional<CopyPlace> place = first_good_copy(*m_storages[i], newForm))
            return BootSource{i, *place};
    return std::nullopt;
}

}  // namespace vdev
