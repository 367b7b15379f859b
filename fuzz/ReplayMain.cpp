// Feeds every file of the given directories (or the given files) to the fuzz target once.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

// Provided by the fuzz target this program is linked with.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

// Reads the whole file. A file that cannot be opened still reaches the target as an empty input.
static void replay_file(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
}

// Directories are walked recursively and only regular files are replayed. Paths that do not exist
// are skipped without a message, and the exit status is always 0.
int main(int argc, char **argv)
{
    size_t count = 0;
    for (int i = 1; i < argc; ++i) {
        std::filesystem::path path(argv[i]);
        if (std::filesystem::is_directory(path)) {
            for (const auto &entry : std::filesystem::recursive_directory_iterator(path))
                if (entry.is_regular_file()) {
                    replay_file(entry.path());
                    ++count;
                }
        } else if (std::filesystem::exists(path)) {
            replay_file(path);
            ++count;
        }
    }
    printf("replayed %zu inputs\n", count);
    return 0;
}
