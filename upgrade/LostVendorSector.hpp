// The report of a vendor sector the board lost, shared by the flows that rewrite or erase the IDBlock.
#pragma once

class CQXAndroidDevice;

// Says that the board lost its vendor sector (serial, identifier, custom data) and where its bytes were
// saved; false when nothing was lost.
bool report_lost_sector3(const CQXAndroidDevice &device, const char *handler);
