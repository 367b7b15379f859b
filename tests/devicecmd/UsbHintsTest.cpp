// The one-line hints after a command's own texts when a board cannot be used: a device node the
// caller may not open, or a board sysfs shows that the USB library did not find.
#include "DeviceBench.hpp"

#include <cstdio>
#include <filesystem>

#include "scan/SysfsUsb.hpp"

namespace {

// The fields fill the idVendor, idProduct, busnum and devnum files of a directory called name,
// such as "1-4".
struct SysfsEntry {
    const char *name;
    unsigned vendorId, productId, bus, device;
};

// A sysfs tree with the given USB devices, a root hub and an interface; the front end reads it
// while the object lives.
class SysfsFixture {
public:
    explicit SysfsFixture(std::initializer_list<SysfsEntry> devices) : m_saved(sysfs_root())
    {
        std::string base = m_dir.path() + "/bus/usb/devices/";
        // The root hub and the interface directory get full attribute files as well, so the reader
        // has to leave them out by other means; the last test expects neither among its results.
        add(base + "usb1", 0x1d6b, 0x0002, 1, 1);
        add(base + "1-4:1.0", 0x1209, 0x0110, 1, 7);
        for (const SysfsEntry &device : devices)
            add(base + device.name, device.vendorId, device.productId, device.bus, device.device);
        // The front end is pointed at the tree only once every entry is written, and the
        // destructor puts back the root saved on entry.
        set_sysfs_root(m_dir.path());
    }
    ~SysfsFixture() { set_sysfs_root(m_saved); }

private:
    // Writes the IDs as four lowercase hex digits and the numbers in decimal, each followed by a
    // newline as sysfs does.
    static void add(const std::string &folder, unsigned vendorId, unsigned productId, unsigned bus, unsigned device)
    {
        std::filesystem::create_directories(folder);
        char text[16];
        snprintf(text, sizeof text, "%04x\n", vendorId);
        testsupport::write_file(folder + "/idVendor", text);
        snprintf(text, sizeof text, "%04x\n", productId);
        testsupport::write_file(folder + "/idProduct", text);
        testsupport::write_file(folder + "/busnum", std::to_string(bus) + "\n");
        testsupport::write_file(folder + "/devnum", std::to_string(device) + "\n");
    }
    testsupport::TempDir m_dir;
    std::string m_saved;
};

// A USB library that cannot start, as in a container without the USB device nodes.
class NoUsbLibrary final : public UsbApi {
public:
    // It installs itself as the USB API on construction and puts back the one it replaced on
    // destruction, so instances must be destroyed in reverse order.
    NoUsbLibrary() : m_previous(set_usb_api(this)) {}
    ~NoUsbLibrary() override { set_usb_api(m_previous); }

    // Every call fails with LIBUSB_ERROR_OTHER or does nothing, and init failing first means no
    // command ever gets a device list.
    int init() override { return LIBUSB_ERROR_OTHER; }
    void exit() override {}
    ssize_t get_device_list(libusb_device ***) override { return LIBUSB_ERROR_OTHER; }
    void free_device_list(libusb_device **, int) override {}
    int get_device_descriptor(libusb_device *, libusb_device_descriptor *) override { return LIBUSB_ERROR_OTHER; }
    int get_active_config_descriptor(libusb_device *, libusb_config_descriptor **) override
    {
        return LIBUSB_ERROR_OTHER;
    }
    void free_config_descriptor(libusb_config_descriptor *) override {}
    uint8_t get_bus_number(libusb_device *) override { return 0; }
    int get_port_numbers(libusb_device *, uint8_t *, int) override { return LIBUSB_ERROR_OTHER; }
    int get_device_speed(libusb_device *) override { return 0; }
    libusb_device *ref_device(libusb_device *dev) override { return dev; }
    void unref_device(libusb_device *) override {}
    int open(libusb_device *, libusb_device_handle **) override { return LIBUSB_ERROR_OTHER; }
    void close(libusb_device_handle *) override {}
    int get_string_descriptor_ascii(libusb_device_handle *, uint8_t, unsigned char *, int) override
    {
        return LIBUSB_ERROR_OTHER;
    }
    int kernel_driver_active(libusb_device_handle *, int) override { return LIBUSB_ERROR_OTHER; }
    int detach_kernel_driver(libusb_device_handle *, int) override { return LIBUSB_ERROR_OTHER; }
    int claim_interface(libusb_device_handle *, int) override { return LIBUSB_ERROR_OTHER; }
    int release_interface(libusb_device_handle *, int) override { return LIBUSB_ERROR_OTHER; }
    int bulk_transfer(libusb_device_handle *, unsigned char, unsigned char *, int, int *, unsigned int) override
    {
        return LIBUSB_ERROR_OTHER;
    }
    int control_transfer(libusb_device_handle *, uint8_t, uint8_t, uint16_t, uint16_t, unsigned char *, uint16_t,
                         unsigned int) override
    {
        return LIBUSB_ERROR_OTHER;
    }
    int reset_device(libusb_device_handle *) override { return LIBUSB_ERROR_OTHER; }

private:
    UsbApi *m_previous;
};

const char *const kNoDevice = "\x1b[30;41mNo found any qxusb device,please plug device in!\x1b[37;40m\r\n";
// Bus 1 port 2 matches the boards added as port=1-2.
const char *const kDeniedHint12 = "Hint: no permission to open the USB device 1209:0110 on bus 1 port 2; install the "
                                  "udev rule 70-zentool.rules or run as root\r\n";
// Bus 1 and device 7 give the node path /dev/bus/usb/001/007, both numbers padded to three digits.
const char *const kUnusableHint14 = "Hint: the USB device 1209:0110 on bus 1 port 4 is present but could not be used; "
                                    "check the access rights of /dev/bus/usb/001/007 (install the udev rule "
                                    "70-zentool.rules or run as root)\r\n";

}  // namespace

TEST(UsbHints, ACommandOnANodeWithoutAccessNamesTheBoardAfterItsOwnText)
{
    SysfsFixture sysfs({});
    const struct {
        const char *access;
        std::string expected;
    } cases[] = {
        {"no", std::string("Read flash Info quit,Creating comm object failed!\r\n") + kDeniedHint12},
        {"yes", ""},
    };
    for (const auto &c : cases) {
        DeviceBench bench;
        // With node_access=no, RFI prints its own failure and then the hint; with yes it succeeds
        // and prints no hint.
        bench.add(std::string("port=1-2,mode=loader,node_access=") + c.access);
        CommandOutcome outcome = bench.run({"RFI"});
        if (c.expected.empty()) {
            EXPECT_TRUE(outcome.result);
            EXPECT_EQ(outcome.out.find("Hint"), std::string::npos) << outcome.out;
        } else {
            EXPECT_FALSE(outcome.result);
            EXPECT_EQ(outcome.out, c.expected);
        }
    }
}

TEST(UsbHints, NoHintWhenTheCommandFailedBeforeOpeningTheNode)
{
    SysfsFixture sysfs({});
    DeviceBench bench;
    bench.add("port=1-2,mode=loader,node_access=no");
    // The switch is refused for a loader-mode device before any open.
    CommandOutcome outcome = bench.run({"SD"});
    EXPECT_FALSE(outcome.result);
    EXPECT_EQ(outcome.out, kRefused);
    EXPECT_EQ(bench.run({"RD", "9"}).out, "Subcode is invalid,please check!\r\n");
}

TEST(UsbHints, ListingNamesOnlyTheBoardsThatCannotBeOpened)
{
    SysfsFixture sysfs({});
    DeviceBench bench;
    bench.add("port=1-2,mode=loader,node_access=no");
    bench.add("port=1-3,mode=loader,serial=OPEN1");
    bench.add("port=1-5,mode=maskrom,serial=");
    CommandOutcome outcome = bench.run({"LD"});
    EXPECT_TRUE(outcome.result);
    // All three boards are listed; only 1-2, whose node cannot be opened, gets a hint, and 1-5's
    // empty serial brings none.
    EXPECT_EQ(outcome.out, std::string("List of qxusb connected(3)\r\n"
                                       "DevNo=1\tVid=0x1209,Pid=0x110,LocationID=12\tMode=Loader\tSerialNo=\r\n"
                                       "DevNo=2\tVid=0x1209,Pid=0x110,LocationID=13\tMode=Loader\tSerialNo=OPEN1\r\n"
                                       "DevNo=3\tVid=0x1209,Pid=0x110,LocationID=15\tMode=Maskrom\tSerialNo=\r\n") +
                               kDeniedHint12);
}

TEST(UsbHints, ABoardInSysfsThatTheLibraryDidNotFindIsNamedAfterTheNoDeviceTexts)
{
    const struct {
        const char *what;
        std::vector<std::string> words;
        std::string ownText;
    } commands[] = {
        {"device word", {"RFI"}, kNoDevice},
        {"listing", {"LD"}, "List of qxusb connected(0)\r\n"},
    };
    for (const auto &command : commands) {
        {
            // The bench has no boards, so the 1209:0110 entry at 1-4 is known only to sysfs and is
            // named; the inner braces restore the sysfs root before the next fixture.
            SysfsFixture sysfs({{"1-1", 0x046d, 0xc52b, 1, 3}, {"1-4", 0x1209, 0x0110, 1, 7}});
            DeviceBench bench;
            EXPECT_EQ(bench.run(command.words).out, command.ownText + kUnusableHint14) << command.what;
        }
        {
            // A device with another vendor ID alone in sysfs brings no hint, leaving only the
            // command's own text.
            SysfsFixture sysfs({{"1-1", 0x046d, 0xc52b, 1, 3}});
            DeviceBench bench;
            EXPECT_EQ(bench.run(command.words).out, command.ownText) << command.what;
        }
    }
}

TEST(UsbHints, ABoardInSysfsIsNamedWhenTheUsbLibraryCannotStart)
{
    SysfsFixture sysfs({{"1-4", 0x1209, 0x0110, 1, 7}});
    DeviceBench bench;
    // Declared after the bench, it takes over the USB calls for both commands and is undone before
    // the bench is destroyed.
    NoUsbLibrary noLibrary;
    for (const char *word : {"RFI", "LD"})
        EXPECT_EQ(bench.run({word}).out, std::string("failed to call context_enter!\r\n") + kUnusableHint14) << word;
}

TEST(UsbHints, TheSysfsReaderKeepsWholeDevicesWithSoundAttributes)
{
    SysfsFixture sysfs({{"2-1.4.2", 0x1209, 0x00a0, 2, 12}, {"1-4", 0x1209, 0x0110, 1, 7}});
    std::string base = sysfs_root() + "/bus/usb/devices/";
    // Malformed entries are left out rather than guessed at.
    std::filesystem::create_directories(base + "3-1");
    // A vendor ID that is not hex leaves 3-1 out, and 3-2, with only a 64-character idVendor, is
    // left out too.
    testsupport::write_file(base + "3-1/idVendor", "zz09\n");
    testsupport::write_file(base + "3-1/idProduct", "0110\n");
    testsupport::write_file(base + "3-1/busnum", "3\n");
    testsupport::write_file(base + "3-1/devnum", "2\n");
    std::filesystem::create_directories(base + "3-2");
    testsupport::write_file(base + "3-2/idVendor", std::string(64, '1'));

    std::vector<SysfsUsbDevice> devices = list_sysfs_usb_devices(sysfs_root());
    ASSERT_EQ(devices.size(), 2u);
    // The results come back in name order, though 2-1.4.2 was created first.
    EXPECT_EQ(devices[0].name, "1-4");
    EXPECT_EQ(devices[1].name, "2-1.4.2");
    EXPECT_EQ(devices[1].vendorId, 0x1209);
    EXPECT_EQ(devices[1].productId, 0x00a0);
    EXPECT_EQ(devices[1].busNumber, 2u);
    EXPECT_EQ(devices[1].deviceNumber, 12u);
    // A root that does not exist gives an empty list rather than an error.
    EXPECT_TRUE(list_sysfs_usb_devices(sysfs_root() + "/missing").empty());
}
