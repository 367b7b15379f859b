// A board with its storage image in a temporary directory: the one fixture of the transport, device
// command and board tests. Header-only, since only the programs that link the virtual board include it.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "support/TestSupport.hpp"
#include "vdev/InProcessUsb.hpp"
#include "vdev/model/Board.hpp"
#include "vdev/model/BoardConfig.hpp"

namespace testsupport {

class BoardFixture {
public:
    // SPEC with its image placed in the directory under NAME, unless SPEC names an image of its own.
    std::string placed(const std::string &spec, const std::string &name) const
    {
        if (spec.find("image=") != std::string::npos)
            return spec;
        return spec + ",image=" + dir.file(name);
    }

    // A board driven directly (no bus), on the caller's clock and trace.
    std::unique_ptr<vdev::Board> create(const std::string &spec, const std::string &name, vdev::Trace *trace,
                                        std::function<int64_t()> clock) const
    {
        vdev::BoardConfig config;
        std::string error;
        std::string full = placed(spec, name);
        EXPECT_TRUE(vdev::parse_board_spec(full, config, error)) << full << ": " << error;
        EXPECT_TRUE(vdev::finish_board_config(config, error)) << full << ": " << error;
        std::unique_ptr<vdev::Board> board = vdev::Board::create(config, trace, std::move(clock), error);
        EXPECT_TRUE(board) << full << ": " << error;
        return board;
    }

    // Declared first, so it outlives the boards whose images it holds.
    TempDir dir;
};

// Boards on the in-process bus, image N named boardN.img. The process-wide state a dispatched command
// leaves behind (USB context, settings, config items, log) is reset when the bus goes.
class BoardBus : public BoardFixture {
public:
    BoardBus() = default;
    BoardBus(const BoardBus &) = delete;
    BoardBus &operator=(const BoardBus &) = delete;
    ~BoardBus() { reset_process_state(); }

    // Fails the test and throws when the board cannot be made, so no test runs on a missing board.
    vdev::Board &add(const std::string &spec)
    {
        std::string full = placed(spec, "board" + std::to_string(usb.boardCount()) + ".img");
        std::string error;
        vdev::Board *board = usb.addBoard(full, error);
        if (!board) {
            ADD_FAILURE() << full << ": " << error;
            throw std::runtime_error(error);
        }
        return *board;
    }

    vdev::InProcessUsb usb;
};

}  // namespace testsupport
