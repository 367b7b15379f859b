/*
 * Gives a device a serial number from the record store. It claims one, writes it over the vendor
 * channel, reads it back to compare, then marks it used. Each failure after the claim gives the
 * serial back to the store before printing a banner and returning false. Only full success fills
 * *given and prints the number.
 */
#include "upgrade/SerialStep.hpp"

#include "base/TextUtil.hpp"
#include "comm/VendorSerial.hpp"
#include "console/Console.hpp"
#include "console/Output.hpp"
#include "log/QXLog.hpp"
#include "record/RecordStore.hpp"

namespace {

// Always returns false, so callers can return its result. A failed give-back is only logged, and
// the banner is printed anyway.
bool give_back(RecordStore &store, long long recordId, const std::string &value, const char *banner)
{
    if (!store.give_back_serial(recordId, value, record_clock_ms()))
        QX_LOG("Error:%s->Fail to give serial back,%s", "hand_out_serial", store.problem().c_str());
    print_error_banner(banner);
    return false;
}

}  // namespace

bool hand_out_serial(CQXComm &comm, RecordStore &store, long long recordId, std::string *given)
{
    std::string value;
    switch (store.claim_serial(recordId, record_clock_ms(), value)) {
    case ClaimResult::PoolEmpty:
        QX_LOG("Error:%s->serial pool is empty", "hand_out_serial");
        print_error_banner("The serial number pool is empty!");
        return false;
    case ClaimResult::Failed:
        QX_LOG("Error:%s->Fail to claim serial,%s", "hand_out_serial", store.problem().c_str());
        print_error_banner("Claiming a serial number failed!");
        return false;
    case ClaimResult::Claimed:
        break;
    }
    QX_LOG("Info:claimed serial %s for record %lld", textutil::printable(value).c_str(), recordId);
    int result = write_vendor_serial(comm, value);
    if (result != 0) {
        QX_LOG("Error:%s->Fail to write sn,err=%d", "hand_out_serial", result);
        return give_back(store, recordId, value, "Writing the serial number failed!");
    }
    std::string readBack;
    uint16_t size = 0;
    result = read_vendor_serial(comm, &readBack, &size);
    if (result != 0) {
        QX_LOG("Error:%s->Fail to read sn,err=%d", "hand_out_serial", result);
        return give_back(store, recordId, value, "Reading the serial number back failed!");
    }
    // Both the reported size and the text must match. For example, the same text with a different
    // reported size still fails.
    if (size != value.size() || readBack != value) {
        QX_LOG("Error:%s->serial read back differs,size=%u", "hand_out_serial", size);
        return give_back(store, recordId, value, "The serial number read back differs!");
    }
    // A serial written to the board but not recorded as used is still given back.
    if (!store.use_serial(recordId, value, record_clock_ms())) {
        QX_LOG("Error:%s->Fail to mark serial used,%s", "hand_out_serial", store.problem().c_str());
        return give_back(store, recordId, value, "Recording the serial number failed!");
    }
    *given = value;
    out_printf("Serial number %s written.\r\n", textutil::printable(value).c_str());
    return true;
}
