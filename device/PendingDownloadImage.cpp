// Stands in for the partition image download until it is built: it fails without touching the board.
#include "device/QXAndroidDevice.hpp"

int CQXAndroidDevice::DownloadImage() { return Fail(DEVICE_ERR_COMMAND, "ERROR:DownloadImage-->not built"), -1; }
