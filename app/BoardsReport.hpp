// What the parent of many board runs shows: at a terminal one live line per running board, rewritten
// in place; elsewhere one line per step, prefixed with the board's location; with --json the children's
// events passed on with their location. Then the summary table or the closing JSON result.
#pragma once
#include <string>

#include "app/BoardRun.hpp"

class BoardsReport {
public:
    explicit BoardsReport(const BoardRuns &runs);

    // A line of a board's child, already taken into the board's state.
    void event(const BoardRun &board, const std::string &line);
    void started(const BoardRun &board);
    void finished(const BoardRun &board);
    void summary() const;
    void result(const std::string &word) const;

private:
    void redraw(const std::string &above = "");

    const BoardRuns &m_runs;
    bool m_live;
    size_t m_drawn = 0;  // lines of the live block on the screen
};
