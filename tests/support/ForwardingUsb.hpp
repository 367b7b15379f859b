// A USB layer that passes every call on to another; tests derive from it to watch or disturb a few calls.
#pragma once
#include "comm/UsbApi.hpp"

namespace testsupport {

// Every override calls the same method on m_inner with its arguments unchanged and returns its
// result. A subclass that overrides a few calls keeps every other call behaving exactly as the
// inner layer does.
class ForwardingUsb : public UsbApi {
public:
    // Only a reference is held: the inner layer is not owned, so it must outlive this object.
    explicit ForwardingUsb(UsbApi &inner) : m_inner(inner) {}

    int init() override { return m_inner.init(); }
    void exit() override { m_inner.exit(); }
    // The device list, config descriptor and device references are freed through the same layer
    // that handed them out. A subclass that replaces one half of a pair (list/free list,
    // descriptor/free descriptor, ref/unref) must handle its partner alike.
    ssize_t get_device_list(libusb_device ***list) override { return m_inner.get_device_list(list); }
    void free_device_list(libusb_device **list, int unref) override { m_inner.free_device_list(list, unref); }
    int get_device_descriptor(libusb_device *dev, libusb_device_descriptor *desc) override
    {
        return m_inner.get_device_descriptor(dev, desc);
    }
    int get_active_config_descriptor(libusb_device *dev, libusb_config_descriptor **config) override
    {
        return m_inner.get_active_config_descriptor(dev, config);
    }
    void free_config_descriptor(libusb_config_descriptor *config) override { m_inner.free_config_descriptor(config); }
    uint8_t get_bus_number(libusb_device *dev) override { return m_inner.get_bus_number(dev); }
    int get_port_numbers(libusb_device *dev, uint8_t *ports, int length) override
    {
        return m_inner.get_port_numbers(dev, ports, length);
    }
    int get_device_speed(libusb_device *dev) override { return m_inner.get_device_speed(dev); }
    libusb_device *ref_device(libusb_device *dev) override { return m_inner.ref_device(dev); }
    void unref_device(libusb_device *dev) override { m_inner.unref_device(dev); }
    // A handle opened here is closed through close() below; a subclass that fails open leaves no
    // handle for the caller to close.
    int open(libusb_device *dev, libusb_device_handle **handle) override { return m_inner.open(dev, handle); }
    void close(libusb_device_handle *handle) override { m_inner.close(handle); }
    int get_string_descriptor_ascii(libusb_device_handle *handle, uint8_t index, unsigned char *data,
                                    int length) override
    {
        return m_inner.get_string_descriptor_ascii(handle, index, data, length);
    }
    int kernel_driver_active(libusb_device_handle *handle, int interfaceNumber) override
    {
        return m_inner.kernel_driver_active(handle, interfaceNumber);
    }
    int detach_kernel_driver(libusb_device_handle *handle, int interfaceNumber) override
    {
        return m_inner.detach_kernel_driver(handle, interfaceNumber);
    }
    int claim_interface(libusb_device_handle *handle, int interfaceNumber) override
    {
        return m_inner.claim_interface(handle, interfaceNumber);
    }
    int release_interface(libusb_device_handle *handle, int interfaceNumber) override
    {
        return m_inner.release_interface(handle, interfaceNumber);
    }
    // The caller's buffer, length and transferred count pass straight through. A subclass can
    // alter data or the returned status before or after the inner call to disturb a transfer.
    int bulk_transfer(libusb_device_handle *handle, unsigned char endpoint, unsigned char *data, int length,
                      int *transferred, unsigned int timeoutMs) override
    {
        return m_inner.bulk_transfer(handle, endpoint, data, length, transferred, timeoutMs);
    }
    int control_transfer(libusb_device_handle *handle, uint8_t requestType, uint8_t request, uint16_t value,
                         uint16_t index, unsigned char *data, uint16_t length, unsigned int timeoutMs) override
    {
        return m_inner.control_transfer(handle, requestType, request, value, index, data, length, timeoutMs);
    }
    int reset_device(libusb_device_handle *handle) override { return m_inner.reset_device(handle); }

private:
    // A reference member makes copy assignment implicitly deleted; it binds once, at construction.
    UsbApi &m_inner;
};

}  // namespace testsupport
