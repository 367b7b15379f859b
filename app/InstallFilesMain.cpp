// Writes one of the installed files (man page, bash completion, udev rule) at build time.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/InstallFiles.hpp"

namespace {

// Opens in binary mode so the bytes land as generated; fails when fewer bytes are written than
// given, the flush fails or the close fails, and the close runs whenever the open succeeded.
bool write_whole(const char *path, const std::string &text)
{
    FILE *file = fopen(path, "wb");
    if (!file)
        return false;
    bool written = fwrite(text.data(), 1, text.size(), file) == text.size();
    written = fflush(file) == 0 && written;
    return fclose(file) == 0 && written;
}

}  // namespace

int main(int argc, char **argv)
{
    // Status 2 means a wrong argument count; 1 covers an unknown kind, a generator that reports an
    // error and a failed write, whose message shows the errno the failing stdio call left.
    if (argc != 3) {
        fprintf(stderr, "usage: zentool-install-files man|bash-completion|udev OUTPUT\n");
        return 2;
    }
    std::string kind = argv[1], text, error;
    bool made = false;
    if (kind == "man")
        made = man_page_text(text, error);
    else if (kind == "bash-completion")
        made = bash_completion_text(text, error);
    else if (kind == "udev") {
        text = udev_rules_text();
        made = true;
    } else
        error = "unknown kind " + kind;
    if (!made) {
        fprintf(stderr, "zentool-install-files: %s\n", error.c_str());
        return 1;
    }
    if (!write_whole(argv[2], text)) {
        fprintf(stderr, "zentool-install-files: cannot write %s: %s\n", argv[2], strerror(errno));
        return 1;
    }
    return 0;
}
