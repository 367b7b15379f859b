// Whole lines out of a byte stream read in pieces (a child's standard output): a line is handed on
// only once its '\n' has come, a line longer than the limit is dropped whole, and a line the stream
// ends in the middle of is dropped, so no cut line is ever handed on.
#pragma once
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

class LineSplitter {
public:
    static constexpr size_t kDefaultLimit = 64 * 1024;

    explicit LineSplitter(size_t limit = kDefaultLimit) : m_limit(limit) {}

    // Calls take(line) for every line the bytes end, without its '\n', in order.
    void feed(std::string_view bytes, const std::function<void(const std::string &)> &take);
    // The stream has ended: what is left did not end and is dropped.
    void finish();
    // Lines dropped so far: too long, or not ended.
    size_t dropped() const { return m_dropped; }

private:
    size_t m_limit;
    std::string m_pending;
    bool m_skipping = false;  // inside a line already over the limit, until its end
    size_t m_dropped = 0;
};
