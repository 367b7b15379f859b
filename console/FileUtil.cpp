/*
 * Reads file sizes and whole files through ScopedFile, logging failures to open or read with
 * errno.
 */
#include "base/ScopedFile.hpp"
#include "console/FileUtil.hpp"

#include <errno.h>
#include <stdio.h>

#include "log/QXLog.hpp"


uint64_t get_file_size(const std::string &path)
{
    ScopedFile file(fopen(path.c_str(), "rb"));
    if (!file) {
        QX_LOG("%s failed,err=%d,can't open file: %s\r\n", "get_file_size", errno, path.c_str());
        // A file that cannot be opened yields 0xFFFFFFFF rather than a separate error flag.
        return 0xFFFFFFFF;
    }
    fseeko(file.get(), 0, SEEK_END);
    return static_cast<uint64_t>(ftello(file.get()));
}

bool ReadFileToBuffer(const std::string &path, std::unique_ptr<unsigned char[]> &buffer, int &length)
{
    ScopedFile file(fopen(path.c_str(), "rb"));
    if (!file) {
        QX_LOG("%s failed,err=%d,can't open file: %s\r\n", "ReadFileToBuffer", errno, path.c_str());
        return false;
    }
    fseeko(file.get(), 0, SEEK_END);
    off_t size = ftello(file.get());
    fseeko(file.get(), 0, SEEK_SET);
    // A negative size (ftello failed) or one beyond int's range is refused, because the length is
    // returned as an int.
    if (size < 0 || size > 0x7FFFFFFF) {
        QX_LOG("%s failed,err=%d,read=%d,total=%d\r\n", "ReadFileToBuffer", EFBIG, 0, static_cast<int>(size));
        return false;
    }
    int total = static_cast<int>(size);
    // An empty file still gets a one-byte zeroed buffer, so success always hands back a non-null
    // buffer, with length 0.
    std::unique_ptr<unsigned char[]> data(new unsigned char[total > 0 ? total : 1]());
    size_t read = total > 0 ? fread(data.get(), 1, static_cast<size_t>(total), file.get()) : 0;
    // A short read fails and leaves the caller's buffer and length untouched; they are assigned
    // only on success.
    if (static_cast<int>(read) < total) {
        QX_LOG("%s failed,err=%d,read=%d,total=%d\r\n", "ReadFileToBuffer", errno, static_cast<int>(read), total);
        return false;
    }
    buffer = std::move(data);
    length = total;
    return true;
}
