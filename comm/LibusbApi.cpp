// Production binding: each call passes straight to libusb on the default context.
#include "comm/UsbApi.hpp"

namespace {

// A binding that forwards each call, its arguments and its result to libusb unchanged. It stays
// the fallback binding whenever set_usb_api is given nullptr.
class LibusbApi final : public UsbApi {
public:
    // init and exit act on libusb's shared default context, so they are meant to be called as a
    // pair around all other use.
    int init() override { return libusb_init(nullptr); }
    void exit() override { libusb_exit(nullptr); }

    ssize_t get_device_list(libusb_device ***list) override { return libusb_get_device_list(nullptr, list); }
    // A nonzero unrefDevices drops one reference from each listed device as the list is freed.
    void free_device_list(libusb_device **list, int unrefDevices) override
    {
        libusb_free_device_list(list, unrefDevices);
    }
    int get_device_descriptor(libusb_device *dev, libusb_device_descriptor *desc) override
    {
        return libusb_get_device_descriptor(dev, desc);
    }
    int get_active_config_descriptor(libusb_device *dev, libusb_config_descriptor **config) override
    {
        return libusb_get_active_config_descriptor(dev, config);
    }
    void free_config_descriptor(libusb_config_descriptor *config) override { libusb_free_config_descriptor(config); }
    uint8_t get_bus_number(libusb_device *dev) override { return libusb_get_bus_number(dev); }
    int get_port_numbers(libusb_device *dev, uint8_t *ports, int length) override
    {
        return libusb_get_port_numbers(dev, ports, length);
    }
    int get_device_speed(libusb_device *dev) override { return libusb_get_device_speed(dev); }
    // Every ref_device needs a matching unref_device, or the device is never freed.
    libusb_device *ref_device(libusb_device *dev) override { return libusb_ref_device(dev); }
    void unref_device(libusb_device *dev) override { libusb_unref_device(dev); }

    int open(libusb_device *dev, libusb_device_handle **handle) override { return libusb_open(dev, handle); }
    void close(libusb_device_handle *handle) override { libusb_close(handle); }
    int get_string_descriptor_ascii(libusb_device_handle *handle, uint8_t index, unsigned char *data,
                                    int length) override
    {
        return libusb_get_string_descriptor_ascii(handle, index, data, length);
    }
    int kernel_driver_active(libusb_device_handle *handle, int interfaceNumber) override
    {
        return libusb_kernel_driver_active(handle, interfaceNumber);
    }
    int detach_kernel_driver(libusb_device_handle *handle, int interfaceNumber) override
    {
        return libusb_detach_kernel_driver(handle, interfaceNumber);
    }
    int claim_interface(libusb_device_handle *handle, int interfaceNumber) override
    {
        return libusb_claim_interface(handle, interfaceNumber);
    }
    int release_interface(libusb_device_handle *handle, int interfaceNumber) override
    {
        return libusb_release_interface(handle, interfaceNumber);
    }
    int bulk_transfer(libusb_device_handle *handle, unsigned char endpoint, unsigned char *data, int length,
                      int *transferred, unsigned int timeoutMs) override
    {
        return libusb_bulk_transfer(handle, endpoint, data, length, transferred, timeoutMs);
    }
    int control_transfer(libusb_device_handle *handle, uint8_t requestType, uint8_t request, uint16_t value,
                         uint16_t index, unsigned char *data, uint16_t length, unsigned int timeoutMs) override
    {
        return libusb_control_transfer(handle, requestType, request, value, index, data, length, timeoutMs);
    }
    int reset_device(libusb_device_handle *handle) override { return libusb_reset_device(handle); }
};

// The binding is a static object, so it lives for the whole program.
LibusbApi g_libusbApi;
// The pointer starts at the libusb binding, so usb_api works before any call to set_usb_api.
UsbApi *g_usbApi = &g_libusbApi;

}  // namespace

// A reference taken here keeps pointing at the same binding even after set_usb_api swaps the
// current one.
UsbApi &usb_api() { return *g_usbApi; }

// Passing nullptr restores the libusb binding. The previous binding is returned so the caller can
// put it back, and api is never deleted here.
UsbApi *set_usb_api(UsbApi *api)
{
    UsbApi *previous = g_usbApi;
    g_usbApi = api ? api : &g_libusbApi;
    return previous;
}
