// --all and --watch: one device command on many boards at once, each board in a child process of
// this program with --json, the children's events gathered into one report and a summary.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

class BoardsObserver;
class CQXScan;

struct ManyBoardsOptions {
    // Keep watching the bus and run the command on each board that appears, until interrupted or
    // until `count` boards (0: no limit) are done.
    bool watch = false;
    size_t count = 0;
    // A port empty this long has a new board when one appears there (one without the serial number
    // its last board showed); a board re-enumerating is back well within it.
    unsigned settleMs = 2000;
    // Told of every board's start, events and end besides the report (the station page).
    BoardsObserver *observer = nullptr;
};

// `words` is the command word and its arguments. Prints the boards' steps and the summary (with
// --json: the children's events and one result naming every board) and returns the exit status:
// 0 only when there was a board and every board succeeded. *wroteResult tells whether the closing
// JSON result is written.
int run_on_every_board(const std::vector<std::string> &words, CQXScan *scanner, const ManyBoardsOptions &options,
                       bool *wroteResult);
