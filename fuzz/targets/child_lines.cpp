// The parent's reader of a board process's output: bytes in pieces of any size (the first byte of the
// input sets the split points), cut into lines, each checked as a JSON object. Whatever comes in, no line
// handed on holds a '\n' or runs over the limit, the lines joined again are a prefix of the input's
// lines, and the object check agrees with itself on a line and on that line with spaces around it.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/JsonCheck.hpp"
#include "base/LineSplitter.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const size_t step = 1 + data[0] % 61;
    std::string_view input(reinterpret_cast<const char *>(data + 1), size - 1);
    constexpr size_t kLimit = 256;
    LineSplitter splitter(kLimit);
    std::vector<std::string> lines;
    for (size_t at = 0; at < input.size(); at += step)
        splitter.feed(input.substr(at, step), [&](const std::string &line) { lines.push_back(line); });
    splitter.finish();

    // The input's own whole lines, without the overlong ones.
    std::vector<std::string> expected;
    size_t start = 0;
    size_t dropped = 0;
    for (size_t end; (end = input.find('\n', start)) != std::string_view::npos; start = end + 1) {
        if (end - start <= kLimit)
            expected.emplace_back(input.substr(start, end - start));
        else
            ++dropped;
    }
    if (start < input.size())
        ++dropped;
    if (lines != expected || splitter.dropped() != dropped)
        abort();
    for (const std::string &line : lines) {
        if (line.find('\n') != std::string::npos || line.size() > kLimit)
            abort();
        if (is_json_object(line) != is_json_object(" " + line + "\t"))
            abort();
    }
    is_json_object(input);
    return 0;
}
