// CK's board half: the packages a host check gathered, against what a board running its loader reports.
// It reads only (flash information, flash ID, chip information, capability and storage); nothing is
// written, erased or switched.
#pragma once
#include "QXTypes.hpp"
#include "check/PackageCheck.hpp"

void check_against_board(const STRUCT_QXUSB_DEVICE &device, CheckReport &report);
