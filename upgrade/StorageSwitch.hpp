// Selecting the storage a flow writes to, shared by UF and UL; each passes its own log texts.
#pragma once
#include <cstdint>

class CQXComm;

// The texts that differ between the flows. Each log text takes the handler's name for its %s.
struct StorageSwitchTexts {
    const char *handler;
    const char *switchFailedLog;  // the switch command failed
    // Whether "current storage=...,switch storage=..." is logged also when the storage is selected already.
    bool logWhenSelected;
};

// Selects storage on the board unless it is the current one, and reads it back; on failure logs, prints the
// error banner and returns false.
bool select_board_storage(CQXComm &comm, uint32_t storage, const StorageSwitchTexts &texts);
