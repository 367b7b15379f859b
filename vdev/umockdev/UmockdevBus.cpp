/*
 * Shows the virtual boards to programs under libumockdev-preload as USB devices of a umockdev
 * testbed. addBoard creates the Boards; plugAll adds records for the root and intermediate hubs
 * and then plugs each attached board, and plug and unplug add and remove its device record, its
 * pty-backed device node and its uevents. Each usbfs ioctl on a node reaches handleIoctl, which
 * turns submits, reaps, claims and the rest into Board calls under m_mutex and queues each
 * client's completed URBs. A pty gated with tcflow makes poll report writable only when a URB can
 * be reaped. A main-loop timer, armed for the earliest board event, runs sync to replug boards
 * whose attachment or generation changed, and serves bulk IN data that became ready meanwhile.
 */
#include "vdev/umockdev/UmockdevBus.hpp"
#include "vdev/umockdev/UdevIdentity.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <pty.h>
#include <set>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <glib.h>
#include <umockdev.h>

namespace vdev {

namespace {

// Sysfs path of the host controller under which every hub and board record is placed; udev_id_path
// takes its last element as the PCI address.
const char *const kController = "/devices/pci0000:00/0000:00:14.0";

// Upper-case hex, two digits per byte, for the record's H: descriptors line: {0x12, 0x01} gives
// "1201".
std::string hex_bytes(const std::vector<uint8_t> &bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (uint8_t b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

// Kernel-style name of the device below the first count ports: count 0 is the root hub ("usb1" for
// bus 1), and bus 1 with ports {3, 2} gives "1-3" for count 1 and "1-3.2" for count 2.
std::string port_name(uint8_t bus, const std::vector<uint8_t> &ports, size_t count)
{
    if (count == 0)
        return "usb" + std::to_string(bus);
    std::string name = std::to_string(bus) + "-";
    for (size_t i = 0; i < count; ++i)
        name += (i ? "." : "") + std::to_string(ports[i]);
    return name;
}

// One path element per level, root hub included: bus 1, ports {3, 2} gives kController +
// "/usb1/1-3/1-3.2".
std::string sys_path(uint8_t bus, const std::vector<uint8_t> &ports)
{
    std::string path = std::string(kController);
    for (size_t i = 0; i <= ports.size(); ++i)
        path += "/" + port_name(bus, ports, i);
    return path;
}

// Zero-pads as the /dev/bus/usb names do: 5 becomes "005".
std::string three_digits(int value)
{
    char text[8];
    snprintf(text, sizeof text, "%03d", value);
    return text;
}

// libusb opens device nodes without O_NOCTTY, so a client that leads a session without a
// terminal would adopt the pty as its controlling terminal and get SIGHUP when the board
// leaves. A helper in a session of its own takes the pty first.
pid_t hold_terminal(const char *name)
{
    // The pipe carries the child's answer, so the caller returns only after the helper has opened
    // the pty or failed to.
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        // Ignoring SIGHUP keeps the helper alive through the hangup when the master is closed; the
        // parent ends it with SIGKILL instead.
        signal(SIGHUP, SIG_IGN);
        signal(SIGTERM, SIG_DFL);
        signal(SIGINT, SIG_DFL);
        // Gone with zentool-vdev even when that is killed outright.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // As a session leader without a terminal, the helper makes the pty its controlling
        // terminal by opening it, and a terminal belongs to one session at a time.
        setsid();
        // A raw system call: the preload's locks may be held by another thread at fork time.
        long fd = syscall(SYS_openat, AT_FDCWD, name, O_RDWR);
        char answer = fd >= 0 ? 'y' : 'n';
        if (write(ready[1], &answer, 1) != 1)
            _exit(1);
        // The helper only holds the descriptor until it is killed.
        for (;;)
            pause();
    }
    close(ready[1]);
    char answer = 'n';
    // On a failed fork, a missing answer or a failed open, the child is killed and reaped and -1
    // returned, so the node then has no holder.
    if (pid < 0 || read(ready[0], &answer, 1) != 1 || answer != 'y') {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        pid = -1;
    }
    close(ready[0]);
    return pid;
}

}  // namespace

// One configured board and its current appearance; syspath is the sysfs path of the latest plug,
// which unplug uses for the remove uevent and the device removal.
struct UmockdevBus::Slot {
    std::unique_ptr<Board> board;
    std::shared_ptr<Node> node;  // the device currently in the testbed, if any
    std::string syspath;
};

// One appearance of a board on the bus (a device node); clients keep it alive after it leaves.
struct UmockdevBus::Node {
    Slot *slot = nullptr;
    // The board's generation when plugged; once the board's differs, this node is stale and the
    // board is replugged.
    uint32_t generation = 0;
    std::string devnode;
    int devnum = 0;
    int ptyMaster = -1;
    int ptySlave = -1;
    pid_t holder = -1;
    // Cleared by unplug under the lock; requests other than reaps on a node no longer alive fail
    // with ENODEV.
    bool alive = true;
    // Mirrors the tcflow state of the pty slave so updateGate calls tcflow only on a change; plug
    // starts it shut.
    bool gateOpen = true;
    // Raw pointers, inserted on connect and erased by the client's destroy notifier, both under
    // m_mutex.
    std::set<Client *> clients;
};

// Per-connection state; the umockdev client object owns it through its "vdev-client" data.
struct UmockdevBus::Client {
    UmockdevBus *bus = nullptr;
    std::shared_ptr<Node> node;
    int id = 0;
    // urb holds the client's usbdevfs_urb as resolved at submit; free_urb drops the references
    // held by urb and buffer.
    struct Urb {
        UMockdevIoctlData *urb;
        UMockdevIoctlData *buffer;  // the client's buffer; for bulk IN only resolved at reap
        int status;
        int actual;
        std::vector<uint8_t> in;    // bulk IN data waiting for the reap
    };
    // Served front to back by fillPending, so on each endpoint an earlier URB completes before a
    // later one.
    std::deque<Urb> pending;  // bulk IN waiting for the board
    // Completed URBs, handed back one per reap in this order.
    std::deque<Urb> done;
    // One flag for every interface: while any client of a node has it set, claims by the others
    // fail with EBUSY.
    bool claimed = false;
};

namespace {
// Either reference may be null: a bulk IN has no buffer before its reap, and a zero-length URB
// never gets one.
void free_urb(UmockdevBus::Client::Urb &urb)
{
    if (urb.urb)
        g_object_unref(urb.urb);
    if (urb.buffer)
        g_object_unref(urb.buffer);
}
// The usbdevfs_urb struct resolved from the client at submit.
usbdevfs_urb *urb_of(const UmockdevBus::Client::Urb &urb)
{
    return reinterpret_cast<usbdevfs_urb *>(urb.urb->data);
}
}  // namespace

UmockdevBus::UmockdevBus() = default;

// Kills and reaps the pty holders of nodes still plugged before releasing the handler and the
// testbed, so no helper outlives the bus.
UmockdevBus::~UmockdevBus()
{
    for (auto &slot : m_slots)
        if (slot->node) {
            auto node = slot->node;
            if (node->holder > 0) {
                kill(node->holder, SIGKILL);
                waitpid(node->holder, nullptr, 0);
                node->holder = -1;
            }
        }
    if (m_handler)
        g_object_unref(m_handler);
    if (m_testbed)
        g_object_unref(m_testbed);  // removes the testbed directory
}

// Monotonic milliseconds, against which armTimer turns a board's nextEventMs into a delay; the
// boards get the same clock in fractional milliseconds.
int64_t UmockdevBus::nowMs()
{
    return g_get_monotonic_time() / 1000;
}

// Fails unless the process runs under libumockdev-preload; one ioctl handler serves every node and
// passes this bus to on_ioctl and on_client_connected.
bool UmockdevBus::start(std::string &error)
{
    m_testbed = umockdev_testbed_new();
    if (!umockdev_in_mock_environment()) {
        error = "not running under libumockdev-preload";
        return false;
    }
    m_handler = umockdev_ioctl_base_new();
    g_signal_connect(m_handler, "handle-ioctl", G_CALLBACK(&UmockdevBus::on_ioctl), this);
    g_signal_connect(m_handler, "client-connected", G_CALLBACK(&UmockdevBus::on_client_connected), this);
    return true;
}

// Copies and frees the testbed's root directory; empty when there is none.
std::string UmockdevBus::rootDir() const
{
    gchar *root = umockdev_testbed_get_root_dir(m_testbed);
    std::string dir = root ? root : "";
    g_free(root);
    return dir;
}

// Adds a hub record once per port name and refuses a port that a board already uses.
bool UmockdevBus::addHub(uint8_t bus, const std::vector<uint8_t> &ports, std::string &error)
{
    std::string name = port_name(bus, ports, ports.size());
    if (std::find(m_hubs.begin(), m_hubs.end(), name) != m_hubs.end())
        return true;
    for (auto &slot : m_slots)
        if (slot->board->portPath() == name) {
            error = "port " + name + " is a hub of another board";
            return false;
        }
    // A root hub takes devnum 1; for bus 1 ports {3} with m_nextDevnum[1] at 2, the hub gets 2 and
    // the counter moves to 3.
    int devnum = ports.empty() ? 1 : m_nextDevnum[bus]++;
    // Fixed descriptors shared by every hub record.
    const std::vector<uint8_t> descriptors = {18,   1, 0x00, 0x02, 9, 0, 1, 64, 0x09, 0x12, 0x02, 0x00, 0x00,
                                              0x01, 0, 0,    0,    1, 9, 2, 25, 0,  1,    1,    0,    0xE0,
                                              0,    9, 4,    0,    0, 1, 9, 0,  0,  0,    7,    5,    0x81,
                                              3,    2, 0,    12};
    std::string record = "P: " + sys_path(bus, ports) + "\n";
    record += "N: bus/usb/" + three_digits(bus) + "/" + three_digits(devnum) + "\n";
    record += "E: DEVNAME=/dev/bus/usb/" + three_digits(bus) + "/" + three_digits(devnum) + "\n";
    record += "E: DEVTYPE=usb_device\nE: DRIVER=usb\nE: SUBSYSTEM=usb\nE: BUSNUM=" + three_digits(bus) +
              "\nE: DEVNUM=" + three_digits(devnum) + "\n";
    // usbfs minors take 128 per bus: bus 1 devnum 2 gives minor 1, bus 2 devnum 1 gives 128.
    int minor = (bus - 1) * 128 + devnum - 1;
    record += "E: MAJOR=189\nE: MINOR=" + std::to_string(minor) + "\n";
    // Attribute values carry an escaped newline as real sysfs values do ("dev" must not: the
    // testbed uses it raw to find the /sys/dev/char link).
    record += "A: busnum=" + std::to_string(bus) + "\\n\nA: devnum=" + std::to_string(devnum) +
              "\\n\nA: speed=480\\n\nA: bConfigurationValue=1\\n\nA: idVendor=1209\\n\nA: idProduct=0002\\n\n";
    record += "A: maxchild=15\\n\nA: version= 2.00\\n\nA: dev=189:" + std::to_string(minor) + "\n";
    record += "H: descriptors=" + hex_bytes(descriptors) + "\n\n";
    GError *gerror = nullptr;
    // A failed add leaves the name out of m_hubs, so a later call tries again.
    if (!umockdev_testbed_add_from_string(m_testbed, record.c_str(), &gerror)) {
        error = std::string("cannot add hub: ") + (gerror ? gerror->message : "?");
        g_clear_error(&gerror);
        return false;
    }
    m_hubs.push_back(name);
    return true;
}

// Completes the config before checking it, then refuses a port or a name another board already
// has; Board::create gets the shared trace and a monotonic clock in fractional milliseconds.
bool UmockdevBus::addBoard(const BoardConfig &input, std::string &error)
{
    BoardConfig config = input;
    if (!finish_board_config(config, error))
        return false;
    for (auto &slot : m_slots)
        if (slot->board->config().port == config.port || slot->board->name() == config.name) {
            error = "two boards on port " + config.port;
            return false;
        }
    auto slot = std::make_unique<Slot>();
    slot->board = Board::create(config, &m_trace, [] { return static_cast<double>(g_get_monotonic_time()) / 1000.0; },
                                error);
    if (!slot->board)
        return false;
    m_slots.push_back(std::move(slot));
    return true;
}

bool UmockdevBus::plugAll(std::string &error)
{
    // Root hubs and intermediate hubs of every port a board can appear on.
    for (auto &slot : m_slots) {
        std::vector<std::string> paths = {slot->board->config().port};
        BoardConfig probe = slot->board->config();
        uint8_t bus = 0;
        std::vector<uint8_t> ports;
        parse_port_path(probe.port, bus, ports);
        // Pass 0 covers the hubs above the board's port; pass 1 those above its USB 3 port or,
        // without one, the same ports on the next bus, where bus 15 wraps to 1.
        for (int pass = 0; pass < 2; ++pass) {
            if (pass == 1) {
                if (!probe.usb3Port.empty()) {
                    parse_port_path(probe.usb3Port, bus, ports);
                } else {
                    bus = static_cast<uint8_t>(bus % 15 + 1);
                }
            }
            // Devnum 1 belongs to the root hub, so device numbers on a bus start at 2.
            if (m_nextDevnum[bus] < 2)
                m_nextDevnum[bus] = 2;
            // n runs below ports.size(), adding the root hub and then each hub above the board:
            // ports {3, 2} gives usb1 and 1-3 but not 1-3.2, the board's own place.
            for (size_t n = 0; n < ports.size(); ++n)
                if (!addHub(bus, std::vector<uint8_t>(ports.begin(), ports.begin() + static_cast<long>(n)), error))
                    return false;
        }
    }
    // Only attached boards appear now; sync plugs the others once they attach.
    for (auto &slot : m_slots)
        if (slot->board->attached())
            plug(*slot);
    armTimer();
    return true;
}

// Registers a new node for the board and builds its testbed record from the board's identity, read
// under the lock, then attaches the ioctl handler, makes the gated pty and its devnode link, and
// adds the record with the lock released.
void UmockdevBus::plug(Slot &slot)
{
    Board &board = *slot.board;
    auto node = std::make_shared<Node>();
    // The board's identity is read under the lock: the ioctl thread may be advancing it.
    std::unique_lock<std::mutex> lock(m_mutex);
    uint8_t bus = board.bus();
    node->slot = &slot;
    node->generation = board.generation();
    // Devnums on a bus run from 2 to 127, after which the next plug wraps to 2.
    node->devnum = m_nextDevnum[bus]++;
    if (m_nextDevnum[bus] > 127)
        m_nextDevnum[bus] = 2;
    // Bus 1, devnum 5 gives /dev/bus/usb/001/005.
    node->devnode = "/dev/bus/usb/" + three_digits(bus) + "/" + three_digits(node->devnum);
    slot.syspath = sys_path(bus, board.ports());
    std::vector<uint8_t> descriptors = board.deviceDescriptor();
    std::vector<uint8_t> config = board.configDescriptor();
    descriptors.insert(descriptors.end(), config.begin(), config.end());
    uint16_t vendorId = board.vendorId(), productId = board.productId(), bcd = board.bcdUsb();
    bool super = board.speed() == BusSpeed::Super;
    // bcdDevice is fixed at 0x0100, matching the bcdDevice attribute and PRODUCT entry of the
    // record.
    UsbIdentity identity{kController, bus, board.ports(), vendorId, productId, 0x0100, board.config().manufacturer,
                         board.config().product, board.serial(), config};
    // The node is in m_nodes before the testbed knows the device, so on_client_connected finds it
    // for the first client.
    m_nodes[node->devnode] = node;
    slot.node = node;
    lock.unlock();

    GError *gerror = nullptr;
    // The handler must be in place before the node appears, or a quick client meets the default one.
    if (!umockdev_testbed_attach_ioctl(m_testbed, node->devnode.c_str(), m_handler, &gerror)) {
        g_printerr("zentool-vdev: attach_ioctl %s: %s\n", node->devnode.c_str(), gerror ? gerror->message : "?");
        g_clear_error(&gerror);
    }
    // The node is a pty slave gated with tcflow(), so poll() reports POLLOUT only when a URB can
    // be reaped and POLLERR once the board has left, as a usbfs node does.
    char name[128];
    // When openpty fails the node has no pty: no devnode link is made and updateGate leaves the
    // node alone.
    if (openpty(&node->ptyMaster, &node->ptySlave, name, nullptr, nullptr) == 0) {
        struct termios t{};
        tcgetattr(node->ptyMaster, &t);
        // Raw mode keeps the line discipline from translating or echoing anything on the pty.
        cfmakeraw(&t);
        tcsetattr(node->ptyMaster, TCSANOW, &t);
        fcntl(node->ptyMaster, F_SETFD, FD_CLOEXEC);
        fcntl(node->ptySlave, F_SETFD, FD_CLOEXEC);
        // The helper holds the pty before the devnode link exists, so a client's open cannot make
        // it a controlling terminal.
        node->holder = hold_terminal(name);
        // A fresh node has nothing to reap, so the gate starts shut.
        tcflow(node->ptySlave, TCOOFF);
        node->gateOpen = false;
        // Without nodeAccess the slave's mode is 0, so opens by clients without permission bypass
        // are refused.
        if (!board.config().nodeAccess)
            fchmod(node->ptySlave, 0);
        std::string dir = rootDir() + "/dev/bus/usb/" + three_digits(bus);
        g_mkdir_with_parents(dir.c_str(), 0755);
        // The testbed's /dev entry becomes a symlink to the pty slave; a link left by an earlier
        // node of that name goes first.
        std::string link = rootDir() + node->devnode;
        unlink(link.c_str());
        if (symlink(name, link.c_str()) != 0)
            g_printerr("zentool-vdev: symlink %s: %s\n", link.c_str(), strerror(errno));
    }

    int minor = (bus - 1) * 128 + node->devnum - 1;
    char ids[64];
    // PRODUCT is vendor/product/bcdDevice in unpadded hex, as in abcd/12/100.
    snprintf(ids, sizeof ids, "%x/%x/100", vendorId, productId);
    std::string record = "P: " + slot.syspath + "\n";
    record += "E: DEVNAME=" + node->devnode + "\nE: DEVTYPE=usb_device\nE: DRIVER=usb\nE: SUBSYSTEM=usb\n";
    record += std::string("E: PRODUCT=") + ids + "\nE: TYPE=0/0/0\nE: BUSNUM=" + three_digits(bus) +
              "\nE: DEVNUM=" + three_digits(node->devnum) + "\nE: MAJOR=189\nE: MINOR=" + std::to_string(minor) + "\n";
    char attrs[512];
    // version prints bcdUsb as major.minor: 0x0200 gives " 2.00", the space coming from the width
    // of %2x; speed is 5000 for SuperSpeed, 480 otherwise.
    snprintf(attrs, sizeof attrs,
             "A: busnum=%d\\n\nA: devnum=%d\\n\nA: speed=%s\\n\nA: bConfigurationValue=1\\n\n"
             "A: idVendor=%04x\\n\nA: idProduct=%04x\\n\nA: bcdDevice=0100\\n\nA: version=%2x.%02x\\n\n",
             bus, node->devnum, super ? "5000" : "480", vendorId, productId, bcd >> 8, bcd & 0xFF);
    record += udev_id_properties(identity);
    record += attrs;
    record += sysfs_name_attributes(identity);
    // devpath is the port chain after the last '-': ".../1-3/1-3.2" gives "3.2".
    std::string devpath = slot.syspath.substr(slot.syspath.rfind('-') + 1);
    record += "A: devpath=" + devpath + "\\n\nA: dev=189:" + std::to_string(minor) + "\n";
    record += "H: descriptors=" + hex_bytes(descriptors) + "\n\n";
    // A failed add is only reported; the node stays registered.
    if (!umockdev_testbed_add_from_string(m_testbed, record.c_str(), &gerror)) {
        g_printerr("zentool-vdev: add device: %s\n", gerror ? gerror->message : "?");
        g_clear_error(&gerror);
    }
}

// Takes the node out under the lock, then kills its holder, sends the remove uevent, detaches the
// handler, removes the device and unlinks the devnode; clients keep the Node alive through their
// shared pointers.
void UmockdevBus::unplug(Slot &slot)
{
    std::shared_ptr<Node> node;
    {
        // Detaching, marking dead and dropping from m_nodes happen together, so requests after
        // this see a dead node and new clients cannot find it.
        std::lock_guard<std::mutex> lock(m_mutex);
        node = slot.node;
        slot.node.reset();
        if (!node)
            return;
        node->alive = false;
        m_nodes.erase(node->devnode);
        // Hanging up the pty makes the clients' poll() report POLLERR, as a vanished usbfs node does.
        if (node->ptyMaster >= 0) {
            close(node->ptySlave);
            close(node->ptyMaster);
            node->ptyMaster = node->ptySlave = -1;
        }
    }
    // The holder is killed outside the lock; waitpid blocks until it is gone.
    if (node->holder > 0) {
        kill(node->holder, SIGKILL);
        waitpid(node->holder, nullptr, 0);
        node->holder = -1;
    }
    // The remove uevent reads sysfs, so it goes out before the device is removed.
    std::string sysfs = "/sys" + slot.syspath;
    umockdev_testbed_uevent(m_testbed, sysfs.c_str(), "remove");
    GError *gerror = nullptr;
    // A failed detach is ignored; removal goes on.
    if (!umockdev_testbed_detach_ioctl(m_testbed, node->devnode.c_str(), &gerror))
        g_clear_error(&gerror);
    umockdev_testbed_remove_device(m_testbed, sysfs.c_str());
    std::string link = rootDir() + node->devnode;
    unlink(link.c_str());
}

// Advances each board under the lock, then unplugs a node whose board detached or changed
// generation and plugs an attached board without a node; plug and unplug take the lock themselves,
// and a generation change becomes a replug with a new devnum.
void UmockdevBus::sync()
{
    for (auto &slot : m_slots) {
        bool attached, changed;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            slot->board->advance();
            attached = slot->board->attached();
            changed = slot->node && (!attached || slot->node->generation != slot->board->generation());
        }
        if (changed)
            unplug(*slot);
        if (attached && !slot->node)
            plug(*slot);
    }
}

// m_armedAt is cleared first so armTimer can schedule again; returning G_SOURCE_REMOVE makes each
// timeout one-shot.
int UmockdevBus::on_timer(void *self)
{
    auto *bus = static_cast<UmockdevBus *>(self);
    {
        std::lock_guard<std::mutex> lock(bus->m_mutex);
        bus->m_armedAt = -1;
    }
    bus->sync();
    bus->serveFinishedWrites();
    bus->armTimer();
    return G_SOURCE_REMOVE;
}

// For each current node, retries every client's pending bulk IN and updates the gate, so data a
// board produced on its own schedule becomes reapable without a client request.
void UmockdevBus::serveFinishedWrites()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto &slot : m_slots) {
        Board &board = *slot->board;
        if (!slot->node || !slot->node->alive || !board.attached() || board.generation() != slot->node->generation)
            continue;
        for (Client *client : slot->node->clients)
            fillPending(*client);
        updateGate(*slot->node);
    }
}

// Schedules a timeout for the earliest nextEventMs of all boards, negative meaning none; an armed
// timeout at or before it is kept. Armed for 500 ms with a board due at 300 ms, a second timeout
// is added for 300 and the one for 500 still fires later, running sync once more.
void UmockdevBus::armTimer()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    int64_t next = -1;
    for (auto &slot : m_slots) {
        int64_t at = slot->board->nextEventMs();
        if (at >= 0 && (next < 0 || at < next))
            next = at;
    }
    if (next < 0 || (m_armedAt >= 0 && m_armedAt <= next))
        return;
    m_armedAt = next;
    // An event already due gives delay 0.
    int64_t delay = std::max<int64_t>(0, next - nowMs());
    // Timers run on the main loop, which owns the testbed.
    g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(delay), &UmockdevBus::on_timer, this, nullptr);
}

// Creates the per-connection Client and links it to the node of the opened devnode; for a devnode
// with no registered node client->node stays empty, and handleIoctl answers every request with
// ENOTTY.
void UmockdevBus::on_client_connected(UMockdevIoctlBase *, UMockdevIoctlClient *ioctlClient, void *self)
{
    auto *bus = static_cast<UmockdevBus *>(self);
    const char *devnode = umockdev_ioctl_client_get_devnode(ioctlClient);
    auto *client = new Client;
    client->bus = bus;
    {
        std::lock_guard<std::mutex> lock(bus->m_mutex);
        // Client ids start at 1.
        client->id = ++bus->m_nextClientId;
        auto it = bus->m_nodes.find(devnode ? devnode : "");
        if (it != bus->m_nodes.end()) {
            client->node = it->second;
            client->node->clients.insert(client);
        }
    }
    // The destroy notifier unlinks the Client from its node under the lock and drops the
    // references of every queued URB.
    g_object_set_data_full(G_OBJECT(ioctlClient), "vdev-client", client, [](gpointer p) {
        auto *c = static_cast<Client *>(p);
        {
            std::lock_guard<std::mutex> lock(c->bus->m_mutex);
            if (c->node)
                c->node->clients.erase(c);
        }
        for (auto &urb : c->pending)
            free_urb(urb);
        for (auto &urb : c->done)
            free_urb(urb);
        delete c;
    });
    // Closing the node releases its claim at once, as the kernel does; the client object itself
    // may be finalised later.
    g_signal_connect(ioctlClient, "notify::connected", G_CALLBACK(+[](GObject *object, GParamSpec *, gpointer p) {
                         auto *c = static_cast<Client *>(p);
                         if (umockdev_ioctl_client_get_connected(UMOCKDEV_IOCTL_CLIENT(object)))
                             return;
                         // Only a disconnect clears the claim; the connect notification returns
                         // above.
                         std::lock_guard<std::mutex> lock(c->bus->m_mutex);
                         c->claimed = false;
                     }),
                     client);
}

// Returning TRUE marks the request handled; handleIoctl completes every request itself.
int UmockdevBus::on_ioctl(UMockdevIoctlBase *, UMockdevIoctlClient *client, void *self)
{
    static_cast<UmockdevBus *>(self)->handleIoctl(client);
    return TRUE;
}

// Every caller holds m_mutex. A NAK leaves the URB pending and skips later URBs on that endpoint
// for this pass; any other result moves it to done with status 0, -EPIPE for a stall or -ESHUTDOWN
// otherwise.
void UmockdevBus::fillPending(Client &client)
{
    Board &board = *client.node->slot->board;
    std::set<uint8_t> waiting;
    for (auto it = client.pending.begin(); it != client.pending.end();) {
        usbdevfs_urb *u = urb_of(*it);
        if (waiting.count(u->endpoint)) {
            ++it;
            continue;
        }
        // Sized to the whole request, then trimmed to what the board gave: a 512-byte URB answered
        // with 31 bytes keeps 31, and the reap writes back only those.
        it->in.resize(static_cast<size_t>(u->buffer_length));
        XferResult result = board.bulkIn(u->endpoint, it->in.data(), it->in.size());
        if (result.status == XferStatus::Nak) {
            waiting.insert(u->endpoint);
            ++it;
            continue;
        }
        it->status = result.status == XferStatus::Ok     ? 0
                     : result.status == XferStatus::Stall ? -EPIPE
                                                          : -ESHUTDOWN;
        it->actual = static_cast<int>(result.length);
        it->in.resize(result.length);
        m_bytesIn += result.length;
        client.done.push_back(std::move(*it));
        it = client.pending.erase(it);
    }
}

// Opens the pty output while the node is dead, a client has a completed URB or the board has data
// for a pending endpoint, and shuts it otherwise; a node without a pty is skipped.
void UmockdevBus::updateGate(Node &node)
{
    if (node.ptySlave < 0)
        return;
    bool ready = !node.alive;
    for (Client *c : node.clients) {
        if (!c->done.empty())
            ready = true;
        for (auto &urb : c->pending)
            if (node.slot->board->bulkInReady(urb_of(urb)->endpoint))
                ready = true;
    }
    if (ready != node.gateOpen) {
        tcflow(node.ptySlave, ready ? TCOON : TCOOFF);
        node.gateOpen = ready;
    }
}

// Serves one usbfs request from a client: its argument is resolved, the request dispatched to the
// board under m_mutex, the gate updated and the request completed after the unlock.
void UmockdevBus::handleIoctl(UMockdevIoctlClient *ioctlClient)
{
    auto *client = static_cast<Client *>(g_object_get_data(G_OBJECT(ioctlClient), "vdev-client"));
    unsigned long request = umockdev_ioctl_client_get_request(ioctlClient);
    UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(ioctlClient);
    // A client without a node, or any request not of the usbfs type 'U', gets ENOTTY.
    if (!client || !client->node || _IOC_TYPE(request) != 'U') {
        umockdev_ioctl_client_complete(ioctlClient, -1, ENOTTY);
        return;
    }
    // The reap slot is fetched only when a URB is handed back: every fetch is a round trip.
    bool reap = request == USBDEVFS_REAPURBNDELAY || request == USBDEVFS_REAPURB;
    UMockdevIoctlData *data = nullptr;
    GError *gerror = nullptr;
    size_t size = _IOC_SIZE(request);
    // A sized request's non-zero argument is resolved to size bytes of client memory; a null
    // argument or a failed resolve gives EFAULT. Reaps skip this and resolve their slot only when
    // a URB goes back.
    if (size > 0 && !reap && *reinterpret_cast<unsigned long *>(arg->data) != 0) {
        data = umockdev_ioctl_data_resolve(arg, 0, size, &gerror);
        if (!data) {
            g_clear_error(&gerror);
            umockdev_ioctl_client_complete(ioctlClient, -1, EFAULT);
            return;
        }
    }
    if (size > 0 && !reap && !data) {
        umockdev_ioctl_client_complete(ioctlClient, -1, EFAULT);
        return;
    }
    long ret = 0;
    int error = 0;
    bool armTimerAfter = false;
    // Everything from here to the unlock runs under m_mutex, shared with the timer, plug and
    // unplug paths.
    std::unique_lock<std::mutex> lock(m_mutex);
    ++m_ioctls;
    Node &node = *client->node;
    Board &board = *node.slot->board;
    // advance comes first so attachment and generation are current for the check below.
    board.advance();
    // On a node that left, requests fail with ENODEV except reaps, which still hand back what
    // completed and then flush the pending URBs.
    bool current = node.alive && board.attached() && board.generation() == node.generation;
    if (!current && !reap) {
        ret = -1;
        error = ENODEV;
    } else {
        switch (request) {
        case USBDEVFS_SUBMITURB: {
            ++m_submits;
            auto *u = reinterpret_cast<usbdevfs_urb *>(data->data);
            // Only bulk and control URBs of up to 64 MiB are taken, and a control URB needs room
            // for its 8-byte setup packet.
            if (u->buffer_length < 0 || u->buffer_length > (64 << 20) ||
                (u->type != USBDEVFS_URB_TYPE_BULK && u->type != USBDEVFS_URB_TYPE_CONTROL) ||
                (u->type == USBDEVFS_URB_TYPE_CONTROL && u->buffer_length < 8)) {
                ret = -1;
                error = EINVAL;
                break;
            }
            // The URB struct stays referenced, since its status fields are written at the reap.
            Client::Urb urb{static_cast<UMockdevIoctlData *>(g_object_ref(data)), nullptr, 0, 0, {}};
            // Bit 7 of the endpoint address set means an IN endpoint.
            bool bulkIn = u->type == USBDEVFS_URB_TYPE_BULK && (u->endpoint & 0x80);
            // A bulk IN buffer holds nothing the board needs: it is fetched only when its data
            // is written back, at the reap, and then only as far as the data goes.
            if (u->buffer_length > 0 && !bulkIn) {
                // Copies the client's buffer here; it is written back when the URB is reaped.
                urb.buffer = umockdev_ioctl_data_resolve(data, G_STRUCT_OFFSET(usbdevfs_urb, buffer),
                                                         static_cast<gsize>(u->buffer_length), &gerror);
                if (!urb.buffer) {
                    g_clear_error(&gerror);
                    free_urb(urb);
                    ret = -1;
                    error = EFAULT;
                    break;
                }
            }
            XferResult result;
            if (u->type == USBDEVFS_URB_TYPE_CONTROL) {
                uint8_t *b = urb.buffer->data;
                // The setup fields are little-endian: bytes 0x34 0x12 give 0x1234.
                SetupPacket setup{b[0], b[1], static_cast<uint16_t>(b[2] | b[3] << 8),
                                  static_cast<uint16_t>(b[4] | b[5] << 8), static_cast<uint16_t>(b[6] | b[7] << 8)};
                // The data stage must fit after the setup packet: a 72-byte buffer allows
                // setup.length up to 64.
                if (setup.length > u->buffer_length - 8) {
                    free_urb(urb);
                    ret = -1;
                    error = EINVAL;
                    break;
                }
                // A control transfer completes at once, the board reading or writing the data
                // stage in place after the 8 setup bytes.
                result = board.control(setup, b + 8);
                // Only host-to-device control transfers count toward bytes out.
                if (!(setup.requestType & 0x80))
                    m_bytesOut += setup.length;
            } else if (bulkIn) {
                // A bulk IN is queued and tried at once; the submit succeeds even when the board
                // NAKs, and any completion waits in done.
                client->pending.push_back(std::move(urb));
                fillPending(*client);
                break;
            } else {
                result = board.bulkOut(u->endpoint, urb.buffer ? urb.buffer->data : nullptr,
                                       static_cast<size_t>(u->buffer_length));
                m_bytesOut += result.length;
            }
            // Busy and Invalid fail the submit itself, with EBUSY and ENOENT, and drop the URB;
            // other results complete it for a later reap.
            if (result.status == XferStatus::Busy || result.status == XferStatus::Invalid) {
                free_urb(urb);
                ret = -1;
                error = result.status == XferStatus::Busy ? EBUSY : ENOENT;
                break;
            }
            urb.status = result.status == XferStatus::Ok      ? 0
                         : result.status == XferStatus::Stall ? -EPIPE
                                                              : -ESHUTDOWN;
            urb.actual = static_cast<int>(result.length);
            // The queued copy now owns the references taken above.
            client->done.push_back(urb);
            // A command may have made data ready for any client of the board, or scheduled a change.
            for (Client *other : node.clients)
                fillPending(*other);
            // armTimer takes m_mutex itself, so it runs only after the unlock.
            armTimerAfter = true;
            break;
        }
        case USBDEVFS_REAPURBNDELAY:
        case USBDEVFS_REAPURB: {
            ++m_reaps;
            // A current node gets one more try at its pending bulk IN before the reap looks at
            // done.
            if (current) {
                fillPending(*client);
            } else {
                // Outstanding URBs of a vanished device complete with ESHUTDOWN, then ENODEV.
                while (!client->pending.empty()) {
                    client->pending.front().status = -ESHUTDOWN;
                    client->pending.front().actual = 0;
                    client->done.push_back(client->pending.front());
                    client->pending.pop_front();
                }
            }
            // With nothing completed a reap fails with EAGAIN while the node is current and ENODEV
            // once it left and its queue is empty.
            if (client->done.empty()) {
                ++m_emptyReaps;
                ret = -1;
                error = current ? EAGAIN : ENODEV;
                break;
            }
            // The reap argument is a pointer slot that receives the address of the completed URB.
            UMockdevIoctlData *slot = umockdev_ioctl_data_resolve(arg, 0, sizeof(void *), &gerror);
            if (!slot) {
                g_clear_error(&gerror);
                ret = -1;
                error = EFAULT;
                break;
            }
            Client::Urb urb = std::move(client->done.front());
            client->done.pop_front();
            usbdevfs_urb *u = urb_of(urb);
            if (!urb.in.empty()) {
                // Bulk IN data goes into the client's buffer only now, only as far as it reaches;
                // an unreachable buffer turns the URB's status into -EFAULT with no data.
                urb.buffer = umockdev_ioctl_data_resolve(urb.urb, G_STRUCT_OFFSET(usbdevfs_urb, buffer), urb.in.size(),
                                                         &gerror);
                if (urb.buffer) {
                    memcpy(urb.buffer->data, urb.in.data(), urb.in.size());
                } else {
                    g_clear_error(&gerror);
                    urb.status = -EFAULT;
                    urb.actual = 0;
                }
            }
            u->status = urb.status;
            u->actual_length = urb.actual;
            u->error_count = 0;
            // The client gets back its own URB address, which libusb uses to find the transfer.
            umockdev_ioctl_data_set_ptr(slot, 0, urb.urb);
            free_urb(urb);
            g_object_unref(slot);
            break;
        }
        case USBDEVFS_DISCARDURB: {
            // Only pending bulk IN URBs can be discarded; they complete with -ECONNRESET for a
            // later reap, and a URB already done or unknown gives EINVAL.
            unsigned long address = *reinterpret_cast<unsigned long *>(arg->data);
            ret = -1;
            error = EINVAL;
            for (auto it = client->pending.begin(); it != client->pending.end(); ++it)
                if (it->urb->client_addr == address) {
                    it->status = -ECONNRESET;
                    it->actual = 0;
                    client->done.push_back(*it);
                    client->pending.erase(it);
                    ret = 0;
                    error = 0;
                    break;
                }
            break;
        }
        // Reported capabilities include reaping after disconnect, which the reap path above
        // serves.
        case USBDEVFS_GET_CAPABILITIES:
            *reinterpret_cast<uint32_t *>(data->data) = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                                                        USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_BULK_SCATTER_GATHER |
                                                        USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
            break;
        case USBDEVFS_CONNECTINFO: {
            auto *info = reinterpret_cast<usbdevfs_connectinfo *>(data->data);
            info->devnum = static_cast<unsigned int>(node.devnum);
            info->slow = 0;
            break;
        }
        // The result is the kernel's speed code: 5 for SuperSpeed, 3 for everything else.
        case USBDEVFS_GET_SPEED: ret = board.speed() == BusSpeed::Super ? 5 : 3; break;
        // ENOENT for an interface the board lacks, EBUSY while a kernel driver is bound or another
        // client of the node holds a claim; a second claim by the same client succeeds.
        case USBDEVFS_CLAIMINTERFACE: {
            unsigned int number = *reinterpret_cast<unsigned int *>(data->data);
            if (!board.hasInterface(static_cast<int>(number))) {
                ret = -1;
                error = ENOENT;
            } else if (board.kernelDriverActive(static_cast<int>(number))) {
                ret = -1;
                error = EBUSY;
            } else {
                for (Client *other : node.clients)
                    if (other != client && other->claimed) {
                        ret = -1;
                        error = EBUSY;
                    }
                if (ret == 0)
                    client->claimed = true;
            }
            break;
        }
        // Releasing without a claim fails with EINVAL, and the flag ends clear either way.
        case USBDEVFS_RELEASEINTERFACE:
            if (!client->claimed) {
                ret = -1;
                error = EINVAL;
            }
            client->claimed = false;
            break;
        // These succeed without reaching the board.
        case USBDEVFS_SETINTERFACE:
        case USBDEVFS_SETCONFIGURATION:
        case USBDEVFS_RESETEP: break;
        // The argument is the endpoint address, narrowed to one byte.
        case USBDEVFS_CLEAR_HALT: board.clearHalt(static_cast<uint8_t>(*reinterpret_cast<unsigned int *>(data->data))); break;
        // Interface 0 reports the bound kernel driver, else usbfs when this client has claimed;
        // other cases fail with ENODATA.
        case USBDEVFS_GETDRIVER: {
            auto *driver = reinterpret_cast<usbdevfs_getdriver *>(data->data);
            const char *name = nullptr;
            if (driver->interface == 0 && board.kernelDriverActive(0))
                name = board.mode() == BoardMode::Camera ? "uvcvideo" : "usb-storage";
            else if (driver->interface == 0 && client->claimed)
                name = "usbfs";
            if (!name) {
                ret = -1;
                error = ENODATA;
            } else {
                g_strlcpy(driver->driver, name, sizeof driver->driver);
            }
            break;
        }
        // Only interface 0 and only DISCONNECT and CONNECT are served; CONNECT succeeds without
        // reaching the board, and DISCONNECT gives ENODATA when the board's detach reports
        // failure.
        case USBDEVFS_IOCTL: {
            auto *command = reinterpret_cast<usbdevfs_ioctl *>(data->data);
            if (command->ifno != 0) {
                ret = -1;
                error = EINVAL;
            } else if (command->ioctl_code == static_cast<int>(USBDEVFS_DISCONNECT)) {
                if (!board.detachKernelDriver(0)) {
                    ret = -1;
                    error = ENODATA;
                }
            } else if (command->ioctl_code != static_cast<int>(USBDEVFS_CONNECT)) {
                ret = -1;
                error = ENOTTY;
            }
            break;
        }
        // Detaches the kernel driver of interface 0 and claims it in one step, whatever the detach
        // returns and whatever other clients hold.
        case USBDEVFS_DISCONNECT_CLAIM: {
            auto *claim = reinterpret_cast<usbdevfs_disconnect_claim *>(data->data);
            if (claim->interface != 0) {
                ret = -1;
                error = ENOENT;
                break;
            }
            board.detachKernelDriver(0);
            client->claimed = true;
            break;
        }
        // A reset that changes the board's generation leaves this node stale, caught by the check
        // below.
        case USBDEVFS_RESET: board.portReset(); break;
        default:
            ret = -1;
            error = ENOTTY;
            break;
        }
    }
    // Submits, reaps, discards and board changes all alter what can be reaped, so the gate follows
    // every request.
    updateGate(node);
    // A board that left on its own (a fault) is taken out of the testbed right away.
    bool left = node.alive && (!board.attached() || board.generation() != node.generation);
    // m_armedAt 0 marks an immediate sync already queued, so several requests after one departure
    // add just one timeout.
    if (left && m_armedAt != 0) {
        m_armedAt = 0;
        g_timeout_add_full(G_PRIORITY_DEFAULT, 0, &UmockdevBus::on_timer, this, nullptr);
    }
    lock.unlock();
    // Completion happens outside the lock, and the resolved argument is released only after it.
    umockdev_ioctl_client_complete(ioctlClient, ret, error);
    if (data)
        g_object_unref(data);
    if (armTimerAfter)
        armTimer();
}

// One line of counters for the whole bus; empty-reaps counts reaps that found no completed URB.
std::string UmockdevBus::statistics() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    char text[256];
    snprintf(text, sizeof text, "ioctls=%llu submits=%llu reaps=%llu empty-reaps=%llu out=%lluB in=%lluB",
             static_cast<unsigned long long>(m_ioctls), static_cast<unsigned long long>(m_submits),
             static_cast<unsigned long long>(m_reaps), static_cast<unsigned long long>(m_emptyReaps),
             static_cast<unsigned long long>(m_bytesOut), static_cast<unsigned long long>(m_bytesIn));
    return text;
}

}  // namespace vdev
