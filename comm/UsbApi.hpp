// The narrow set of libusb calls the program makes, behind one interface so the transport,
// scanner and waits can run against an in-process device model as well as real hardware.
// Production binds it to libusb one call for one call; other bindings hand out their own
// opaque libusb_device / libusb_device_handle pointers and never let libusb see them.
#pragma once
#include <cstdint>
#include <libusb.h>

class UsbApi {
public:
    virtual ~UsbApi() = default;

    // Default context.
    virtual int init() = 0;
    virtual void exit() = 0;

    // Device list and descriptors.
    virtual ssize_t get_device_list(libusb_device ***list) = 0;
    virtual void free_device_list(libusb_device **list, int unrefDevices) = 0;
    virtual int get_device_descriptor(libusb_device *dev, libusb_device_descriptor *desc) = 0;
    virtual int get_active_config_descriptor(libusb_device *dev, libusb_config_descriptor **config) = 0;
    virtual void free_config_descriptor(libusb_config_descriptor *config) = 0;
    virtual uint8_t get_bus_number(libusb_device *dev) = 0;
    virtual int get_port_numbers(libusb_device *dev, uint8_t *ports, int length) = 0;
    virtual int get_device_speed(libusb_device *dev) = 0;
    virtual libusb_device *ref_device(libusb_device *dev) = 0;
    virtual void unref_device(libusb_device *dev) = 0;

    // Handles.
    virtual int open(libusb_device *dev, libusb_device_handle **handle) = 0;
    virtual void close(libusb_device_handle *handle) = 0;
    virtual int get_string_descriptor_ascii(libusb_device_handle *handle, uint8_t index, unsigned char *data,
                                            int length) = 0;
    virtual int kernel_driver_active(libusb_device_handle *handle, int interfaceNumber) = 0;
    virtual int detach_kernel_driver(libusb_device_handle *handle, int interfaceNumber) = 0;
    virtual int claim_interface(libusb_device_handle *handle, int interfaceNumber) = 0;
    virtual int release_interface(libusb_device_handle *handle, int interfaceNumber) = 0;
    virtual int bulk_transfer(libusb_device_handle *handle, unsigned char endpoint, unsigned char *data, int length,
                              int *transferred, unsigned int timeoutMs) = 0;
    virtual int control_transfer(libusb_device_handle *handle, uint8_t requestType, uint8_t request, uint16_t value,
                                 uint16_t index, unsigned char *data, uint16_t length, unsigned int timeoutMs) = 0;
    virtual int reset_device(libusb_device_handle *handle) = 0;
};

// The binding in use (libusb unless replaced).
UsbApi &usb_api();
// Installs a binding and returns the previous one; nullptr restores libusb.
UsbApi *set_usb_api(UsbApi *api);
