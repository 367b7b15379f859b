// Stands in for the IDBlock operations until they are built: every one fails, so no flow writes a
// half-made IDBlock. Removed when the real ones arrive.
#include "device/QXAndroidDevice.hpp"

int CQXAndroidDevice::PrepareIDB(bool &) { return Fail(DEVICE_ERR_COMMAND, "ERROR:PrepareIDB-->not built"), -1; }
int CQXAndroidDevice::DownloadIDBlock(bool &) { return Fail(DEVICE_ERR_COMMAND, "ERROR:DownloadIDBlock-->not built"), -1; }
bool CQXAndroidDevice::BufferWriteBack() { return true; }
int CQXAndroidDevice::EraseIDB() { return Fail(DEVICE_ERR_COMMAND, "ERROR:EraseIDB-->not built"), -1; }
