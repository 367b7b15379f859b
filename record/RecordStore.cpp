/*
 * Picks the SQLite or PostgreSQL store by the prefix of the given location and supplies the
 * wall-clock milliseconds that records are stamped with.
 */
#include "record/RecordStore.hpp"

#include <chrono>

#include "record/SqliteStore.hpp"

bool is_postgres_url(const std::string &where)
{
    // rfind from position 0 only tests for the prefix.
    return where.rfind("postgres://", 0) == 0 || where.rfind("postgresql://", 0) == 0;
}

std::unique_ptr<RecordStore> open_record_store(const std::string &where, std::string *problem)
{
    if (where.empty()) {
        *problem = "no store named";
        return nullptr;
    }
    return is_postgres_url(where) ? open_postgres_store(where, problem) : open_sqlite_store(where, problem);
}

long long record_clock_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}
