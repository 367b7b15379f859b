// --record <store> and --serials <file>: the options (and config.ini's `record` key), the record a
// device command's process writes for its board, and what the parent of many boards does with them.
// The store itself is record/; this is the adapter between it and a run.
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

#include "QXTypes.hpp"

// Takes --record STORE or --serials FILE at args[i]; *taken is how many words it took (0: neither).
void take_record_option(const std::vector<char *> &args, size_t i, size_t *taken);
// The options again, for a board's child process.
std::vector<std::string> record_child_arguments();

// A device command's process, once its board is chosen: opens the store, adds the board's record
// (and with --serials reads the pool file and installs UF's serial step). False after its banner.
bool begin_board_record(const STRUCT_QXUSB_DEVICE &device, const std::vector<std::string> &words);
// The command has ended: the record takes its outcome; with --json the result names the record and
// the serial handed out.
void finish_board_record(bool ok);

// The parent of many boards, before the first board: opens the store, reads the pool file, refuses
// --serials without UF. False after its banner.
bool prepare_record_for_boards(const std::string &word);
// Whether the boards' runs are recorded (--record, or config.ini's `record` key).
bool recording_boards();
// False once the pool is empty (said once): the parent takes no more boards.
bool may_take_another_board();
// A board's process has ended without a result of its own (killed, or it died): its record is
// finished as failed with `error`, its claimed serial given back; the record's ID, 0 when none.
long long settle_abandoned_record(pid_t pid, const std::string &error);
