// The device words: argument checks and the handler each one calls.
#pragma once
#include <string>
#include <vector>

#include "QXTypes.hpp"

struct DeviceCommandContext {
    // The command line after the selector: [0] program, [1] word, [2...] arguments.
    const std::vector<std::string> &args;
    STRUCT_QXUSB_DEVICE &device;

    size_t argumentCount() const { return args.size() - 2; }
    const std::string &argument(size_t number) const { return args[number]; }
};

// Runs the device word, or returns false with *recognised = false when there is no such word.
bool run_device_command(const std::string &upperWord, DeviceCommandContext &context, bool *recognised);
