// --all: one device command on every connected board at once, each board in a child process of
// this program with --json, the children's events gathered into one report and a summary.
#pragma once
#include <string>
#include <vector>

class CQXScan;

// `words` is the command word and its arguments. Prints the boards' steps and the summary (with
// --json: the children's events and one result naming every board) and returns the exit status:
// 0 only when every board succeeded. *wroteResult tells whether the closing JSON result is written.
int run_on_every_board(const std::vector<std::string> &words, CQXScan *scanner, bool *wroteResult);
