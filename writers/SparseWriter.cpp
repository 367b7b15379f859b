/*
 * Prepares a device region for a sparse image and then streams the image into it.
 * prepare_sparse_room checks the file layout, erases the expanded image's sectors and the tail of
 * [target, end), and probes one erased sector to set zeroFillWritten. sparse_pass takes that flag
 * and walks the chunks, writing each piece or handing it to a check. Either path advances the
 * sector and byte counters behind the progress line, so prepare_sparse_room must run and return
 * Ready first.
 */
#include "writers/SparseWriter.hpp"

#include "comm/QXComm.hpp"
#include "console/Output.hpp"
#include "console/Console.hpp"
#include "device/FlashKind.hpp"
#include "log/QXLog.hpp"
#include "writers/FlashErase.hpp"

namespace {

// Passed as the last argument of every erase_lba_range call here.
constexpr uint32_t kSparseEraseSectors = 32768;

// Either text may be null and is then skipped; both formats take the writer's name as their only
// argument.
void show(const char *logText, const char *consoleText, const char *writer)
{
    if (logText)
        QX_LOG(logText, writer);
    if (consoleText)
        out_printf(consoleText, writer);
}

}  // namespace

SparseSetup prepare_sparse_room(CQXComm &comm, const char *writer, FILE *file, uint64_t fileSize,
                                const sparse::FileHeader &header, uint32_t target, uint32_t end,
                                const SparseSetupTexts &texts, std::string &reason, bool &zeroFillWritten)
{
    // The layout is checked before any erase, so a refused file leaves the device untouched.
    const sparse::LayoutCheck layout = sparse::check_file_layout(file, header, fileSize, target, end);
    if (!layout.ok()) {
        reason = sparse::describe(layout);
        QX_LOG("Error:%s->%s", writer, reason.c_str());
        return SparseSetup::LayoutRefused;
    }
    QX_LOG("Info:%s->erase start, unsparse=0x%08x,partsize=0x%08x", writer, header.expandedSectors(), end - target);
    if (texts.eraseStart)
        out_printf(texts.eraseStart, target, header.expandedSectors());
    if (!erase_lba_range(comm, writer, target, header.expandedSectors(), kSparseEraseSectors)) {
        show(texts.eraseFailedLog, texts.eraseFailed, writer);
        return SparseSetup::EraseFailed;
    }
    // The tail holds verity data; it never reaches back before target.
    const sparse::LbaRange tail = sparse::tail_erase_range(target, end);
    if (!erase_lba_range(comm, writer, tail.first, tail.count, kSparseEraseSectors)) {
        show(texts.tailFailedLog, texts.tailFailed, writer);
        return SparseSetup::TailEraseFailed;
    }
    // What the storage erases to decides whether the zero fills must be written.
    if (header.expandedSectors() != 0 || tail.count != 0) {
        // The probe is the first sector erased: target when the image expands to any sectors,
        // otherwise the tail start. When both counts are zero, zeroFillWritten keeps the caller's
        // value.
        const uint32_t probe = header.expandedSectors() != 0 ? target : tail.first;
        zeroFillWritten = !erased_sector_reads_zeros(comm, probe);
        QX_LOG("Info:%s->erased sector 0x%x reads %s,zero fills %s", writer, probe,
               zeroFillWritten ? "no zeros" : "zeros", zeroFillWritten ? "written" : "skipped");
    }
    if (texts.eraseDone)
        out_printf("%s", texts.eraseDone);
    QX_LOG("Info:%s->start to write sparse, total_chunk=%d", writer, static_cast<int>(header.chunks));
    return SparseSetup::Ready;
}

sparse::WalkOutcome sparse_pass(CQXComm &comm, const char *writer, const sparse::FileHeader &header,
                                sparse::FileSource &source, uint32_t target, uint32_t end, uint32_t pieceBytes,
                                bool zeroFillWritten, PercentLine &progress, const SparseCheck &check,
                                int &writeResult)
{
    const uint64_t expanded = header.expandedBytes();
    uint64_t done = 0;
    uint32_t written = 0;
    sparse::Walker walker;
    // Returns false on a failed check or write; written and done grow only after success, so check
    // sees the totals of the earlier pieces.
    walker.piece = [&](const sparse::Piece &piece) {
        if (check) {
            if (!check(piece, written, done))
                return false;
        } else {
            int result = comm.QXU_WriteLBA(piece.lba, piece.sectors(), piece.data, 0);
            // A nonzero return from the write is kept in writeResult for the caller.
            if (result != 0) {
                QX_LOG("Error:%s->Fail to write lba,Written(%d),RetCode(%d)", writer, static_cast<int>(written),
                       result);
                writeResult = result;
                return false;
            }
        }
        written += piece.sectors();
        done += piece.bytes;
        progress.update(static_cast<double>(done), static_cast<double>(expanded));
        return true;
    };
    // Skipped ranges add bytes to done but never to written, which counts only sectors sent or
    // checked.
    walker.skip = [&](uint32_t, uint64_t bytes) {
        done += bytes;
        progress.update(static_cast<double>(done), static_cast<double>(expanded));
    };
    walker.endLba = end;
    walker.writeZeroFill = zeroFillWritten;
    // std::ref hands walk the caller's source itself, so lastErrno below reflects its reads.
    const sparse::WalkOutcome outcome = sparse::walk(header, std::ref(source), target, pieceBytes, walker);
    if (outcome.result == sparse::WalkResult::ChunkHeaderShort)
        QX_LOG("Error:EatSparseChunk failed,err=%d", source.lastErrno);
    else if (outcome.result == sparse::WalkResult::DataShort || outcome.result == sparse::WalkResult::FillShort)
        QX_LOG("Error:EatSparseData failed,err=%d", source.lastErrno);
    return outcome;
}
