/*
 * Collects trace lines under one mutex so concurrent callers can add and query them; each line is
 * the board name, a space and the text, kept in memory up to a million lines unless keeping is
 * off, and appended and flushed at once to the file openFile opened, if any.
 */
#include "vdev/model/Trace.hpp"

namespace vdev {

Trace::~Trace()
{
    if (m_file)
        fclose(m_file);
}

bool Trace::openFile(const std::string &path)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_file)
        fclose(m_file);
    m_file = fopen(path.c_str(), "a");
    return m_file != nullptr;
}

void Trace::add(const std::string &board, const std::string &text)
{
    std::string line = board + " " + text;
    std::lock_guard<std::mutex> lock(m_mutex);
    // Keep memory bounded on long runs that trace to a file.
    if (m_keep && m_lines.size() < 1000000)
        m_lines.push_back(line);
    if (m_file) {
        fputs(line.c_str(), m_file);
        fputc('\n', m_file);
        fflush(m_file);
    }
}

std::vector<std::string> Trace::lines() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines;
}

std::vector<std::string> Trace::matching(const std::vector<std::string> &fragments) const
{
    std::vector<std::string> result;
    std::lock_guard<std::mutex> lock(m_mutex);
    // A line matches only when it holds every fragment, so an empty fragment list returns every
    // kept line.
    for (const auto &line : m_lines) {
        bool all = true;
        for (const auto &fragment : fragments)
            all = all && line.find(fragment) != std::string::npos;
        if (all)
            result.push_back(line);
    }
    return result;
}

void Trace::clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.clear();
}

}  // namespace vdev
