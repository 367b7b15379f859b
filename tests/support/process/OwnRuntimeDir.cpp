// Linked into every test program: a runtime directory of its own, so the board locks of test programs
// that run side by side, on virtual boards with the same port paths, never meet. The zentool
// processes a test starts inherit it, so those of one test do meet.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace {

struct OwnRuntimeDir {
    std::string dir;
    pid_t owner = getpid();

    OwnRuntimeDir()
    {
        char pattern[] = "/tmp/zentool-test-run.XXXXXX";
        if (mkdtemp(pattern)) {
            dir = pattern;
            setenv("XDG_RUNTIME_DIR", pattern, 1);
        }
    }
    ~OwnRuntimeDir()
    {
        std::error_code ignored;
        if (!dir.empty() && getpid() == owner)  // not in a forked child that exits
            std::filesystem::remove_all(dir, ignored);
    }
} g_ownRuntimeDir;

}  // namespace
