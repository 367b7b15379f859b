// Serves virtual boards to unmodified libusb programs through a umockdev testbed: sysfs records
// for root hubs, intermediate hubs and the boards, a usbdevfs ioctl handler per device node that
// feeds the board model, and re-enumeration by removing and adding devices with their uevents.
// The process must run under libumockdev-preload (umockdev only sends uevents from there).
#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vdev/model/Board.hpp"
#include "vdev/model/Trace.hpp"

typedef struct _UMockdevTestbed UMockdevTestbed;
typedef struct _UMockdevIoctlBase UMockdevIoctlBase;
typedef struct _UMockdevIoctlClient UMockdevIoctlClient;

namespace vdev {

class UmockdevBus {
public:
    UmockdevBus();
    ~UmockdevBus();
    UmockdevBus(const UmockdevBus &) = delete;
    UmockdevBus &operator=(const UmockdevBus &) = delete;

    // Creates the testbed (sets UMOCKDEV_DIR in this process's environment).
    bool start(std::string &error);
    bool addBoard(const BoardConfig &config, std::string &error);
    // Plugs every board in; call once after the boards are added.
    bool plugAll(std::string &error);
    std::string rootDir() const;
    Trace &trace() { return m_trace; }
    // Counters for the closing statistics line.
    std::string statistics() const;

    struct Node;
    struct Client;
    struct Slot;

private:
    static int64_t nowMs();
    static int on_ioctl(UMockdevIoctlBase *base, UMockdevIoctlClient *client, void *self);
    static void on_client_connected(UMockdevIoctlBase *base, UMockdevIoctlClient *client, void *self);
    static int on_timer(void *self);

    bool addHub(uint8_t bus, const std::vector<uint8_t> &ports, std::string &error);
    void plug(Slot &slot);
    void unplug(Slot &slot);
    // Brings the testbed in line with the boards after their scheduled changes.
    void sync();
    // Hands out the answers of writes that have finished meanwhile (write_mbps) and opens their gates.
    void serveFinishedWrites();
    void armTimer();
    void handleIoctl(UMockdevIoctlClient *client);
    void updateGate(Node &node);
    void fillPending(Client &client);

    UMockdevTestbed *m_testbed = nullptr;
    UMockdevIoctlBase *m_handler = nullptr;
    Trace m_trace;
    mutable std::mutex m_mutex;
    std::vector<std::unique_ptr<Slot>> m_slots;
    std::map<std::string, std::shared_ptr<Node>> m_nodes;  // devnode -> node of its current device
    std::map<int, int> m_nextDevnum;                       // per bus
    std::vector<std::string> m_hubs;                       // sysfs names already added
    int64_t m_armedAt = -1;
    int m_nextClientId = 0;
    uint64_t m_ioctls = 0, m_submits = 0, m_reaps = 0, m_emptyReaps = 0, m_bytesIn = 0, m_bytesOut = 0;
};

}  // namespace vdev
