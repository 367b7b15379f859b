// Capability flags of the last device whose capability bytes were read.
#pragma once

struct CapabilityFlags {
    bool directlba = false;
    bool first4access = false;
    bool readcomlog = false;
    bool switchstorage = false;
    bool switchusb3 = false;
};

CapabilityFlags &capability_flags();
// Sets the flags from the first two of the eight capability bytes.
void record_capability(const unsigned char *bytes);
