/*
 * Keeps one process-wide flag set as a function-local static, which record_capability overwrites
 * from bit masks on the first two capability bytes.
 */
#include "base/CapabilityFlags.hpp"

CapabilityFlags &capability_flags()
{
    static CapabilityFlags flags;
    return flags;
}

void record_capability(const unsigned char *bytes)
{
    CapabilityFlags &flags = capability_flags();
    flags.directlba = (bytes[0] & 0x01) != 0;
    flags.first4access = (bytes[0] & 0x04) != 0;
    flags.readcomlog = (bytes[0] & 0x14) != 0;
    flags.switchstorage = (bytes[1] & 0x02) != 0;
    flags.switchusb3 = (bytes[1] & 0x10) != 0;
}
