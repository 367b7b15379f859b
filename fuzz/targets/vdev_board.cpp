// Fuzzes the virtual board with hostile hosts: any sequence of bulk, control and halt traffic in
// any mode and on any storage must be answered without a crash or an out-of-bounds access.
// Input: mode byte, storage byte, then records of (kind, length u16 little-endian, bytes).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "vdev/model/Board.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The first two bytes pick mode and storage, so a shorter input has nothing to drive.
    if (size < 2)
        return 0;
    static const char *const kModes[] = {"maskrom", "maskrom-loaded", "loader", "msc", "camera"};
    static const char *const kKinds[] = {"emmc", "nand", "nor", "spinand", "sd"};
    std::string image = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/zentool-fuzz-vdev-" +
                        std::to_string(getpid()) + ".img";
    // Apart from mode and storage the spec is fixed: one bad block and two fault rules are always
    // on, so the fault handling runs under the same traffic.
    std::string spec = std::string("port=1-2,mode=") + kModes[data[0] % 5] + ",storage=" + kKinds[data[1] % 5] +
                       ",size=1M,block_sectors=256,image=" + image + ",unplug_ms=1,replug_ms=1,boot_start_ms=1" +
                       ",bad_blocks=1,fault=stale:0x00:2:2,fault=flip:0-8";
    vdev::BoardConfig config;
    std::string error;
    // A fixed spec being refused is a harness error, so it aborts.
    if (!vdev::parse_board_spec(spec, config, error) || !vdev::finish_board_config(config, error))
        abort();
    // Board time is read through the lambda by reference, and only records of kind 4 move it
    // forward.
    int64_t now = 0;
    {
        // The inner scope ends the board before its image files are unlinked.
        auto board = vdev::Board::create(config, nullptr, [&now] { return now; }, error);
        if (!board)
            abort();
        size_t offset = 2;
        std::vector<uint8_t> buffer;
        while (offset + 3 <= size) {
            uint8_t kind = data[offset];
            // A record is a kind byte, a little-endian 16-bit length and a payload. available
            // clips the length to what the input still holds: 300 declared with 5 bytes left gives
            // 5.
            size_t length = data[offset + 1] | data[offset + 2] << 8;
            offset += 3;
            size_t available = std::min(length, size - offset);
            const uint8_t *payload = data + offset;
            switch (kind % 6) {
            case 0: board->bulkOut(0x01, payload, available); break;
            case 1:
                // IN reads ask for the full declared length rather than what the input holds, so
                // large reads are tried.
                buffer.assign(length, 0);
                board->bulkIn(0x81, buffer.data(), length);
                break;
            case 2:
                if (available >= 8) {
                    vdev::SetupPacket setup{payload[0], payload[1], static_cast<uint16_t>(payload[2] | payload[3] << 8),
                                            static_cast<uint16_t>(payload[4] | payload[5] << 8),
                                            static_cast<uint16_t>(payload[6] | payload[7] << 8)};
                    // The data-stage buffer takes the setup's declared length. Only as much input
                    // as follows the 8 setup bytes is copied in, and the rest stays zero.
                    buffer.assign(setup.length, 0);
                    std::copy(payload + 8, payload + std::min<size_t>(available, 8 + setup.length), buffer.begin());
                    board->control(setup, buffer.data());
                }
                break;
            // An empty payload clears the halt on IN endpoint 0x81.
            case 3: board->clearHalt(available ? payload[0] : 0x81); break;
            case 4:
                now += static_cast<int64_t>(length);
                board->advance();
                break;
            case 5: board->bulkOut(0x02, payload, available); break;
            }
            // Every kind skips its payload, even kinds that never read it, so the records that
            // follow stay aligned.
            offset += available;
        }
    }
    unlink(image.c_str());
    // A file named after the image plus ".oob" is removed as well.
    unlink((image + ".oob").c_str());
    return 0;
}
