// Something beside the console that follows the boards of --all and --watch (the station page): told
// of each board as it starts, of each event line its process writes (already taken into the board's
// state) and of its end. Called on the parent's loop; it must return at once.
#pragma once
#include <string>

#include "app/BoardRun.hpp"

class BoardsObserver {
public:
    virtual ~BoardsObserver() = default;
    virtual void started(const BoardRun &board) = 0;
    virtual void event(const BoardRun &board, const std::string &line) = 0;
    virtual void finished(const BoardRun &board) = 0;
};
