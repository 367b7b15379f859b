// The back ends behind open_record_store.
#pragma once
#include <memory>
#include <string>

#include "record/SqlStore.hpp"

// Opens or creates the SQLite file at path; null with *problem set when opening, WAL setup or the
// schema fails.
std::unique_ptr<RecordStore> open_sqlite_store(const std::string &path, std::string *problem);
std::unique_ptr<RecordStore> open_postgres_store(const std::string &url, std::string *problem);
