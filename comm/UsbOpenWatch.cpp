/*
 * Wraps the USB binding in use for as long as it lives: construction installs itself over the
 * current binding and destruction puts that one back, so nested watches must end in reverse order.
 * An open that fails with an access error is recorded by vendor, product, bus and port path,
 * unless an equal record is already listed, and the error is still returned.
 */
#include "comm/UsbOpenWatch.hpp"

#include <algorithm>

UsbOpenWatch::UsbOpenWatch() : m_inner(&usb_api()) { set_usb_api(this); }

UsbOpenWatch::~UsbOpenWatch() { set_usb_api(m_inner); }

int UsbOpenWatch::open(libusb_device *dev, libusb_device_handle **handle)
{
    int result = m_inner->open(dev, handle);
    if (result != LIBUSB_ERROR_ACCESS)
        return result;
    DeniedUsbDevice device;
    libusb_device_descriptor descriptor{};
    if (m_inner->get_device_descriptor(dev, &descriptor) == 0) {
        device.vendorId = descriptor.idVendor;
        device.productId = descriptor.idProduct;
    }
    device.bus = m_inner->get_bus_number(dev);
    uint8_t ports[7] = {};
    int count = m_inner->get_port_numbers(dev, ports, static_cast<int>(sizeof ports));
    // Ports {1,4,2} give the path "1.4.2"; a negative count (an error) adds no ports.
    for (int i = 0; i < count; ++i)
        device.ports += (i ? "." : "") + std::to_string(ports[i]);
    if (std::find(m_denied.begin(), m_denied.end(), device) == m_denied.end())
        m_denied.push_back(device);
    return result;
}
