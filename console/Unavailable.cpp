/*
 * Logs which handler was called, tells the user the command is missing, and returns false.
 */
#include <cstdio>

#include "console/DeviceCommandSupport.hpp"
#include "console/Output.hpp"
#include "log/QXLog.hpp"

bool report_unavailable_command(const char *handlerName)
{
    QX_LOG("Error:%s->not available in this build", handlerName);
    out_puts("This command is not available in this build.\r");
    return false;
}
