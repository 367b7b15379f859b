// The serial step of UF with --serials: after the board's last package and before its closing reset,
// claim the next free value of the pool, write it as SN does, read it back as RSN does and compare;
// only then is the value used, and the board's record names it. A failure gives the value back.
#pragma once
#include <functional>
#include <string>

class CQXComm;
class RecordStore;

// False after its banner. *given is the value the board now holds.
bool hand_out_serial(CQXComm &comm, RecordStore &store, long long recordId, std::string *given);
