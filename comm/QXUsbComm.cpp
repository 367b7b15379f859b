// Opening the device, raw bulk transfers, the wrappers and the command skeleton.
#include "comm/QXUsbComm.hpp"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "QXConstants.hpp"
#include "base/HostServices.hpp"
#include "comm/UsbApi.hpp"
#include "log/QXLog.hpp"

namespace {

// The bulk timeout covers every bulk transfer and every halt clear. The descriptor timeout covers
// only endpoint descriptor requests.
constexpr unsigned int kBulkTimeoutMs = 5000;
constexpr unsigned int kDescriptorTimeoutMs = 1000;

// The class, subclass and protocol of the interface setting that InitializeUsb looks for in the
// active configuration.
struct InterfaceTriple {
    uint8_t interfaceClass;
    uint8_t subClass;
    uint8_t protocol;
};

// Only mask-ROM and loader devices accept the commands guarded by InDownloadMode.
bool is_download_mode(uint32_t usbType) { return usbType == QXUSB_MASKROM || usbType == QXUSB_LOADER; }

// Seeds rand once per process, mixing the time with the process id, so two processes started in
// the same second still draw different CBW tags.
void seed_tags_once()
{
    static bool seeded = false;
    if (!seeded) {
        srand(static_cast<unsigned int>(time(nullptr)) ^ (static_cast<unsigned int>(getpid()) << 16));
        seeded = true;
    }
}

}  // namespace

// In the bulk-only transport, flag 0x80 means the data stage runs device to host, and 0x00 means
// host to device or no data. The length is 6 or 10 bytes.
CBW_OPCODE_FORM cbw_opcode_form(uint8_t opcode)
{
    switch (opcode) {
    case 0x00: case 0x01: case 0x1A: case 0x1B: case 0x20: case 0x2B: case 0x2C: case 0xAA:
        return {0x80, 6};
    case 0x03: case 0x04: case 0x14: case 0x17: case 0x21: case 0x24: case 0x28:
        return {0x80, 10};
    case 0x16: case 0x1E: case 0x2A: case 0xFF:
        return {0x00, 6};
    case 0x05: case 0x06: case 0x0B: case 0x15: case 0x18: case 0x19: case 0x1F: case 0x22: case 0x23:
    case 0x25: case 0xBB:
        return {0x00, 10};
    default:
        return {0x00, 0};
    }
}

// Only whole four-byte words are summed, so 1 to 3 trailing bytes are ignored, and the sum wraps
// modulo 2^32. For example, 01 00 00 00 02 00 00 00 gives 0x55AA + 1 + 2 = 0x55AD.
uint32_t lba_parity_word(const uint8_t *data, size_t length)
{
    uint32_t sum = 0x55AA;
    for (size_t offset = 0; offset + 4 <= length; offset += 4)
        sum += static_cast<uint32_t>(data[offset]) | (static_cast<uint32_t>(data[offset + 1]) << 8) |
               (static_cast<uint32_t>(data[offset + 2]) << 16) | (static_cast<uint32_t>(data[offset + 3]) << 24);
    return sum;
}

// A constructor cannot return a result, so success comes back through ok. A null device fails
// without any libusb call.
CQXUsbComm::CQXUsbComm(const STRUCT_QXUSB_DEVICE &device, CQXLog *log, bool &ok) : CQXComm(log)
{
    if (!device.usbDevice) {
        Log("Error:InitializeUsb-->device is null");
        ok = false;
        return;
    }
    ok = InitializeUsb(device);
}

CQXUsbComm::~CQXUsbComm() { UninitializeUsb(); }

// Messages are cut to 511 characters. They are passed on through "%s", so a '%' in the text is not
// read as a format a second time.
void CQXUsbComm::Log(const char *format, ...)
{
    if (!m_log)
        return;
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    m_log->Record("%s", text);
}

// Copies the device record, opens the device, and finds in the active configuration a setting that
// matches the wanted triple. The first IN and first OUT endpoint addresses are kept. On failure
// the handle may stay open until UninitializeUsb closes it.
bool CQXUsbComm::InitializeUsb(const STRUCT_QXUSB_DEVICE &device)
{
    m_device.vendorId = device.vendorId;
    m_device.productId = device.productId;
    m_device.bcdUsb = device.bcdUsb;
    m_device.locationId = device.locationId;
    m_device.usbType = device.usbType;
    m_device.deviceType = device.deviceType;
    m_device.usbDevice = device.usbDevice;
    memcpy(m_device.serialNumber, device.serialNumber, sizeof(m_device.serialNumber));
    // The copied serial is always terminated, even if the source fills its field.
    m_device.serialNumber[sizeof(m_device.serialNumber) - 1] = '\0';

    UsbApi &usb = usb_api();
    int result = usb.open(device.usbDevice, &m_handle);
    // Clearing the handle lets UninitializeUsb skip the close.
    if (result != 0) {
        m_handle = nullptr;
        Log("Error:InitializeUsb-->open device failed,err=%d,device=%p", result,
            static_cast<void *>(device.usbDevice));
        return false;
    }
    libusb_config_descriptor *config = nullptr;
    result = usb.get_active_config_descriptor(device.usbDevice, &config);
    if (result != 0 || !config) {
        Log("Error:InitializeUsb-->get device config descriptor failed,err=%d", result);
        return false;
    }
    Log("Info:InitializeUsb-->device has %d interface", config->bNumInterfaces);

    // These are the standard USB class triples: 0x0E/0x01 is video control, 0x08/0x06/0x50 is SCSI
    // mass storage over bulk-only, and anything else expects the vendor class 0xFF with 0x06/0x05.
    const bool camera = device.productId == QX_CAMERA_PRODUCT_ID;
    const bool switchable = camera || device.usbType == QXUSB_MSC;
    const InterfaceTriple wanted = camera ? InterfaceTriple{0x0E, 0x01, 0x00}
                                   : device.usbType == QXUSB_MSC ? InterfaceTriple{0x08, 0x06, 0x50}
                                                                 : InterfaceTriple{0xFF, 0x06, 0x05};

    for (int i = 0; i < config->bNumInterfaces && config->interface; ++i) {
        const libusb_interface &interface = config->interface[i];
        for (int a = 0; a < interface.num_altsetting && interface.altsetting; ++a) {
            const libusb_interface_descriptor &setting = interface.altsetting[a];
            Log("Info:class=%02x,sub=%02x,prot=%02x", setting.bInterfaceClass, setting.bInterfaceSubClass,
                setting.bInterfaceProtocol);
            if (setting.bInterfaceClass != wanted.interfaceClass || setting.bInterfaceSubClass != wanted.subClass ||
                setting.bInterfaceProtocol != wanted.protocol)
                continue;
            for (int e = 0; e < setting.bNumEndpoints; ++e) {
                uint8_t address;
                // When libusb gives no endpoint array, a standard GET_DESCRIPTOR request is sent.
                // Type 5 (endpoint) goes in the high byte of the value and e in the low byte.
                // bEndpointAddress is then read from byte 2.
                if (setting.endpoint) {
                    address = setting.endpoint[e].bEndpointAddress;
                } else {
                    unsigned char descriptor[256] = {0};
                    int got = usb.control_transfer(m_handle, 0x80, 6, static_cast<uint16_t>(0x0500 + e), 0,
                                                   descriptor, sizeof(descriptor), kDescriptorTimeoutMs);
                    if (got < 0) {
                        Log("Error:InitializeUsb-->get device endpoint descriptor failed,err=%d", got);
                        usb.free_config_descriptor(config);
                        return false;
                    }
                    if (got < 3)  // too short to hold bEndpointAddress
                        continue;
                    address = descriptor[2];
                }
                // Bit 0x80 marks an IN endpoint. Only the first of each direction is kept, so
                // later settings do not replace them.
                if ((address & 0x80) && m_bulkIn == 0)
                    m_bulkIn = address;
                else if (!(address & 0x80) && m_bulkOut == 0)
                    m_bulkOut = address;

                // Switchable devices are not claimed here. The existing comment explains when the
                // loop may stop early.
                if (switchable) {
                    // A switch needs both pipes when the setting has both, so only stop early once
                    // both are known; after the setting's last endpoint, either one is enough.
                    bool lastEndpoint = e + 1 == setting.bNumEndpoints;
                    if ((m_bulkIn && m_bulkOut) || (lastEndpoint && (m_bulkIn || m_bulkOut))) {
                        m_interface = setting.bInterfaceNumber;
                        usb.free_config_descriptor(config);
                        return true;
                    }
                } else if (m_bulkIn && m_bulkOut) {
                    m_interface = setting.bInterfaceNumber;
                    usb.free_config_descriptor(config);
                    result = usb.claim_interface(m_handle, m_interface);
                    if (result != 0) {
                        Log("Error:libusb_claim_interface failed,err=%d", result);
                        return false;
                    }
                    m_claimed = true;
                    ClearHalts();
                    return true;
                }
            }
        }
    }
    // Reaching this point means no matching setting gave a usable pair. Any endpoint found so far
    // stays set until UninitializeUsb.
    usb.free_config_descriptor(config);
    Log("Info:InitializeUsb-->out,interface=%d,bulkin=%02x,bulkout=%02x", m_interface, m_bulkIn, m_bulkOut);
    return false;
}

void CQXUsbComm::ClearHalts()
{
    // A command that stalled, or a client that died between a command and its data, leaves a pipe
    // halted or the board waiting for data; clearing both halts lets the board start over.
    for (uint8_t endpoint : {m_bulkIn, m_bulkOut}) {
        // This is the standard CLEAR_FEATURE request (type 0x02, request 1, feature 0
        // ENDPOINT_HALT) sent to the endpoint. Failures are only logged, and the open still
        // succeeds.
        int result = usb_api().control_transfer(m_handle, 0x02, 1, 0, endpoint, nullptr, 0, kBulkTimeoutMs);
        if (result < 0)
            Log("Error:InitializeUsb-->clear halt of endpoint %02x failed,err=%d", endpoint, result);
    }
}

// Clears the device record and the endpoints. m_interface is left for QXU_ReopenDevice to reset. A
// second call finds no handle and only clears the fields again.
void CQXUsbComm::UninitializeUsb()
{
    if (m_handle) {
        // Only an interface this transport claimed is released (mass-storage ones are claimed by a switch).
        if (m_interface != -1 && m_claimed) {
            int result = usb_api().release_interface(m_handle, m_interface);
            if (result != 0)
                Log("Error:libusb_release_interface failed,err=%d", result);
        }
        usb_api().close(m_handle);
        m_handle = nullptr;
    }
    m_claimed = false;
    m_device.vendorId = 0;
    m_device.productId = 0;
    m_device.bcdUsb = 0;
    m_device.locationId = 0;
    m_device.usbType = QXUSB_NONE;
    m_device.deviceType = 0;
    m_device.usbDevice = nullptr;
    m_device.serialNumber[0] = '\0';
    m_bulkIn = 0;
    m_bulkOut = 0;
}

bool CQXUsbComm::QXU_ReopenDevice(const STRUCT_QXUSB_DEVICE &device)
{
    UninitializeUsb();
    // Resetting the interface number keeps a failed reopen from leaving the old number behind for
    // a later release.
    m_interface = -1;
    if (!device.usbDevice) {
        Log("Error:InitializeUsb-->device is null");
        return false;
    }
    return InitializeUsb(device);
}

bool CQXUsbComm::QXU_ResetUsbPort()
{
    if (!m_handle)
        return false;
    return usb_api().reset_device(m_handle) == 0;
}

int CQXUsbComm::BulkTransfer(uint8_t endpoint, void *buffer, uint32_t length, int *transferred)
{
    *transferred = 0;
    if (!m_handle)
        return LIBUSB_ERROR_NO_DEVICE;
    return usb_api().bulk_transfer(m_handle, endpoint, static_cast<unsigned char *>(buffer),
                                   static_cast<int>(length), transferred, kBulkTimeoutMs);
}

bool CQXUsbComm::QXU_Write(const void *buffer, uint32_t length)
{
    int transferred = 0;
    // libusb only reads an OUT buffer.
    int result = BulkTransfer(m_bulkOut, const_cast<void *>(buffer), length, &transferred);
    if (result != 0) {
        Log("Error:QXU_Write failed,err=%d", result);
        return false;
    }
    // A short transfer counts as a failure even though libusb reported success.
    if (static_cast<uint32_t>(transferred) != length) {
        Log("Error:QXU_Write failed,size=%d,read=%d", static_cast<int>(length), transferred);
        return false;
    }
    return true;
}

bool CQXUsbComm::QXU_Read(void *buffer, uint32_t length)
{
    int transferred = 0;
    int result = BulkTransfer(m_bulkIn, buffer, length, &transferred);
    if (result != 0) {
        Log("Error:QXU_Read failed,err=%d", result);
        return false;
    }
    if (static_cast<uint32_t>(transferred) != length) {
        Log("Error:QXU_Read failed,size=%d,read=%d", static_cast<int>(length), transferred);
        return false;
    }
    return true;
}

// Unlike QXU_Read, a short read is accepted here and returns the count actually moved, or 0 on
// error.
uint32_t CQXUsbComm::QXU_Read_EX(void *buffer, uint32_t length)
{
    int transferred = 0;
    int result = BulkTransfer(m_bulkIn, buffer, length, &transferred);
    if (result != 0) {
        Log("Error:QXU_Read_EX failed,err=%d", result);
        return 0;
    }
    return transferred < 0 ? 0 : static_cast<uint32_t>(transferred);
}

int CQXUsbComm::QXU_ResetPipe(uint32_t which)
{
    if (!InDownloadMode("QXU_ResetPipe"))
        return ERR_NOT_ALLOWED_IN_MODE;
    // which 0 clears the IN pipe, 1 the OUT pipe and 2 both, in that order. Any other value does
    // nothing and returns success.
    if (which == 0 || which == 2) {
        int result = m_handle ? usb_api().control_transfer(m_handle, 0x02, 1, 0, m_bulkIn, nullptr, 0, kBulkTimeoutMs)
                              : LIBUSB_ERROR_NO_DEVICE;
        if (result < 0) {
            Log("Error:QXU_ResetPipe-->reset read pipe failed,err=%d", result);
            return ERR_CONTROL_FAILED;
        }
    }
    if (which == 1 || which == 2) {
        int result = m_handle ? usb_api().control_transfer(m_handle, 0x02, 1, 0, m_bulkOut, nullptr, 0, kBulkTimeoutMs)
                              : LIBUSB_ERROR_NO_DEVICE;
        if (result < 0) {
            Log("Error:QXU_ResetPipe-->reset write pipe failed,err=%d", result);
            return ERR_CONTROL_FAILED;
        }
    }
    return ERR_SUCCESS;
}

void CQXUsbComm::BuildCBW(STRUCT_CBW &cbw, uint8_t opcode)
{
    seed_tags_once();
    memset(&cbw, 0, sizeof(cbw));
    cbw.dCBWSignature = CBW_SIGNATURE;
    uint32_t tag = 0;
    // Each step takes the top 8 of rand's 31 bits. For example, r = 0x7FFFFFFF gives 0x7FFFFFFF >>
    // 23 = 0xFF, and four steps fill the 32-bit tag.
    for (int step = 0; step < 4; ++step) {
        // floor(r * 2^-31 * 256) for 0 <= r < 2^31
        uint32_t byte = static_cast<uint32_t>(rand()) >> 23;
        tag = (tag << 8) | (byte & 0xFF);
    }
    cbw.dCBWTag = tag;
    cbw.CBWCB[CB_OPCODE] = opcode;
    // An unknown opcode leaves the flags 0 and the command-block length 0.
    CBW_OPCODE_FORM form = cbw_opcode_form(opcode);
    cbw.bmCBWFlags = form.flags;
    cbw.bCBWCBLength = form.cbLength;
}

bool CQXUsbComm::CswAnswers(const STRUCT_CBW &cbw, const STRUCT_CSW &csw) const
{
    // Only the signature and the tag are compared. The status byte is left for callers to judge.
    return csw.dCSWSignature == CSW_SIGNATURE && csw.dCSWTag == cbw.dCBWTag;
}

// Keeps reading 13-byte blocks until one answers the command. Up to three errors or short reads
// are allowed, each followed by a 3 s wait. It gives up once more than 16383 bytes have been read,
// which is about 1260 full reads.
bool CQXUsbComm::ResyncCSW(const STRUCT_CBW &cbw, STRUCT_CSW &csw)
{
    int failuresLeft = 3;
    uint32_t bytesRead = 0;
    do {
        int transferred = 0;
        int result = BulkTransfer(m_bulkIn, &csw, CSW_BYTES, &transferred);
        if (result != 0) {
            Log("Error:QXU_Read_EX failed,err=%d", result);
            // A failed transfer may still have filled the buffer, so the status is tested before
            // waiting.
            if (CswAnswers(cbw, csw))
                return true;
            sleep_seconds(3);
            --failuresLeft;
            continue;
        }
        if (CswAnswers(cbw, csw))
            return true;
        bytesRead += static_cast<uint32_t>(transferred);
        if (transferred != static_cast<int>(CSW_BYTES)) {
            sleep_seconds(3);
            --failuresLeft;
        }
    } while (bytesRead <= 16383 && failuresLeft > 0);
    return false;
}

bool CQXUsbComm::InDownloadMode(const char *operation)
{
    if (is_download_mode(m_device.usbType))
        return true;
    Log("Error:%s failed,device not support", operation);
    return false;
}

// Sends the CBW, then the data stage if there is one, then reads the CSW, in that fixed order.
// Each stage's failure maps to its own error code.
int CQXUsbComm::Transact(const STRUCT_CBW &cbw, DataStage stage, void *data, uint32_t length, STRUCT_CSW &csw,
                         bool resyncOnMismatch)
{
    if (!QXU_Write(&cbw, CBW_BYTES))
        return ERR_CMD_OR_DATA_OUT;
    // An empty data stage is no data stage: a zero-length packet would be taken for the status.
    if (stage == DataStage::Out && length != 0 && !QXU_Write(data, length))
        return ERR_CMD_OR_DATA_OUT;
    if (stage == DataStage::In && length != 0 && !QXU_Read(data, length))
        return ERR_DATA_IN_OR_STATUS;
    // Clearing the status means a failed read cannot leave an earlier matching tag in the caller's
    // csw.
    memset(&csw, 0, sizeof(csw));
    if (!QXU_Read(&csw, CSW_BYTES))
        return ERR_DATA_IN_OR_STATUS;
    // A mismatch is resynchronised only when the caller allows it; otherwise it gives
    // ERR_CSW_WRONG at once.
    if (!CswAnswers(cbw, csw) && !(resyncOnMismatch && ResyncCSW(cbw, csw)))
        return ERR_CSW_WRONG;
    return ERR_SUCCESS;
}

std::unique_ptr<CQXUsbComm> open_transport(const STRUCT_QXUSB_DEVICE &device)
{
    bool ok = false;
    auto comm = std::make_unique<CQXUsbComm>(device, process_log(), ok);
    // On failure the unique_ptr is dropped, and its destructor's UninitializeUsb closes whatever
    // was opened.
    if (!ok)
        return nullptr;
    return comm;
}
