/*
 * Enters the binding's default context and remembers success, so leaving calls exit only after a
 * successful enter, and only once.
 */
#include "comm/UsbContext.hpp"

#include "comm/UsbApi.hpp"

namespace {
bool g_contextOpen = false;
}  // namespace

int context_enter()
{
    int result = usb_api().init();
    if (result >= 0)
        g_contextOpen = true;
    return result;
}

void context_leave()
{
    if (g_contextOpen) {
        usb_api().exit();
        g_contextOpen = false;
    }
}
