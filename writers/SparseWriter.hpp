// What DI and WL share when they write a sparse image on a bare transport: the checks and erases before the
// first write, and the pass over the chunks. Each writer passes what it prints as a table.
#pragma once
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "image/SparseImage.hpp"

class CQXComm;
class PercentLine;

// Console texts of the set-up (printf formats; the failure texts take the writer's name for a %s) and the
// log texts DI adds to the erase's own (null: none).
struct SparseSetupTexts {
    const char *eraseStart;  // with the first LBA and the expanded sectors
    const char *eraseFailedLog;
    const char *eraseFailed;
    const char *tailFailedLog;
    const char *tailFailed;
    const char *eraseDone;
};

enum class SparseSetup { Ready, LayoutRefused, EraseFailed, TailEraseFailed };

// Checks every chunk against the header and [target, end) before anything is erased (reason says what is
// wrong, for the caller to show), erases the expanded image's sectors and the tail of the room, then tells
// whether zero fills must be written: when an erased sector does not read as zeros.
SparseSetup prepare_sparse_room(CQXComm &comm, const char *writer, FILE *file, uint64_t fileSize,
                                const sparse::FileHeader &header, uint32_t target, uint32_t end,
                                const SparseSetupTexts &texts, std::string &reason, bool &zeroFillWritten);

// Compares a piece instead of writing it; written is the sectors and done the bytes gone before it.
using SparseCheck = std::function<bool(const sparse::Piece &piece, uint32_t written, uint64_t done)>;

// One pass over the chunks from target (the source stands past the file header): each piece written, or
// given to check when it is set; zero fills and don't-care chunks only move the progress line. A failed
// write is logged and its result kept in writeResult; a chunk the file does not hold whole is logged.
sparse::WalkOutcome sparse_pass(CQXComm &comm, const char *writer, const sparse::FileHeader &header,
                                sparse::FileSource &source, uint32_t target, uint32_t end, uint32_t pieceBytes,
                                bool zeroFillWritten, PercentLine &progress, const SparseCheck &check,
                                int &writeResult);
