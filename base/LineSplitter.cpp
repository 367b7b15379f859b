#include "base/LineSplitter.hpp"

// Each piece up to the next '\n' joins m_pending unless the line is being skipped. At each '\n'
// the line is handed to take or counted as dropped. For example, with limit 4 and "ab" pending, a
// piece "xyz" makes 5, so the line is cleared and skipped to its end.
void LineSplitter::feed(std::string_view bytes, const std::function<void(const std::string &)> &take)
{
    while (!bytes.empty()) {
        size_t end = bytes.find('\n');
        std::string_view piece = bytes.substr(0, end);
        if (!m_skipping) {
            if (m_pending.size() + piece.size() > m_limit) {
                m_pending.clear();
                m_skipping = true;
            } else {
                m_pending.append(piece);
            }
        }
        if (end == std::string_view::npos)
            return;
        if (m_skipping) {
            m_skipping = false;
            ++m_dropped;
        } else {
            std::string line;
            // The swap leaves m_pending empty for the next line before take runs.
            line.swap(m_pending);
            take(line);
        }
        bytes.remove_prefix(end + 1);
    }
}

void LineSplitter::finish()
{
    if (!m_pending.empty() || m_skipping)
        ++m_dropped;
    m_pending.clear();
    m_skipping = false;
}
