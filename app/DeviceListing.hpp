// The LD listing: one record per board the scanner found.
#pragma once

class CQXScan;

void print_device_list(CQXScan &scanner);
