// The word of the discovery subsystem: SD switches a mass-storage or camera device to download mode.
#pragma once
#include "QXTypes.hpp"

bool switch_device(STRUCT_QXUSB_DEVICE &device);
