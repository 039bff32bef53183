/*
 * Presents a list of body pieces as a GInputStream whose asynchronous reads wait for room from the
 * pacer. The public functions all end in paced_stream, which adds up the length and hands
 * descriptor, pieces and pacer to a new GObject. An asynchronous read acquires room for its bytes,
 * does the blocking read on a worker thread, and on finish returns the room it did not fill.
 * Synchronous reads share the same read routine but bypass the pacer. The position has no lock of
 * its own, so reads must follow one another.
 */
#include "shell/asset_stream.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <variant>

namespace pebblix::shell {
namespace {

// The parent instance has to be the first member, since GObject casts between the two types by
// address.
struct PacedStream {
  GInputStream parent;
  // Owned here: GObject's allocation knows nothing of C++ members.
  struct Source {
    platform::UniqueFd file;
    std::vector<BodyPiece> pieces;
    size_t piece = 0;            // the one being read
    uint64_t in_piece = 0;       // bytes of it already read
    // pos never passes end, so their difference is what may still be read; closing, or a file
    // found shorter, lowers end to pos.
    uint64_t pos = 0, end = 0;   // over the whole body
    AssetPacer* pacer = nullptr; // set by every constructor below
  } * src;
};
struct PacedStreamClass {
  GInputStreamClass parent_class;
};

GType paced_stream_get_type();
// Also declares paced_stream_init and paced_stream_class_init, defined further down, and the
// parent class pointer that finalize needs.
G_DEFINE_TYPE(PacedStream, paced_stream, G_TYPE_INPUT_STREAM)
#define PACED_STREAM(o) (G_TYPE_CHECK_INSTANCE_CAST((o), paced_stream_get_type(), PacedStream))

// One read, from one piece at most; the position moves only here, and GInputStream allows one
// operation at a time.
gssize read_some(PacedStream* s, void* buffer, gsize count, GError** error) {
  auto& src = *s->src;
  for (;;) {
    // With a 5-byte text before a 10-byte span, a read of 100 wants 15 but returns 5, and the next
    // one returns 10.
    const uint64_t want = std::min<uint64_t>(count, src.end - src.pos);
    if (want == 0 || src.piece >= src.pieces.size())
      return 0;
    BodyPiece& p = src.pieces[src.piece];
    if (const auto* bytes = std::get_if<std::string>(&p)) {
      const uint64_t n = std::min<uint64_t>(want, bytes->size() - src.in_piece);
      std::memcpy(buffer, bytes->data() + src.in_piece, n);
      src.pos += n;
      src.in_piece += n;
      if (src.in_piece == bytes->size()) {
        ++src.piece;
        src.in_piece = 0;
      }
      // An empty text has just been stepped over; returning 0 for it would tell the reader that
      // the body had ended.
      if (n == 0)
        continue;
      return static_cast<gssize>(n);
    }
    const FileSpan& span = std::get<FileSpan>(p);
    const uint64_t n = std::min<uint64_t>(want, span.length - src.in_piece);
    ssize_t got =
        ::pread(src.file.get(), buffer, n, static_cast<off_t>(span.offset + src.in_piece));
    // Nothing was consumed, so the loop can simply work out the same read again.
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0) {
      // Saved first, because the calls that build the error may change errno.
      const int e = errno;
      g_set_error_literal(error, G_IO_ERROR, g_io_error_from_errno(e), std::strerror(e));
      return -1;
    }
    if (got == 0 && n > 0) { // the file shrank: end here rather than promise what is gone
      src.end = src.pos;
      return 0;
    }
    src.pos += static_cast<uint64_t>(got);
    src.in_piece += static_cast<uint64_t>(got);
    // After a short read the piece stays current, and the next read resumes at the span's offset
    // plus in_piece.
    if (src.in_piece == span.length) {
      ++src.piece;
      src.in_piece = 0;
    }
    if (got == 0)
      continue; // an empty span
    return got;
  }
}

gssize paced_read(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable,
                  GError** error) {
  // Cancelling is noticed only here, before the read; a pread already under way runs to its end.
  if (g_cancellable_set_error_if_cancelled(cancellable, error))
    return -1;
  return read_some(PACED_STREAM(stream), buffer, count, error);
}

struct ReadJob {
  void* buffer;
  gsize count;
  uint64_t acquired = 0;
};

void read_in_thread(GTask* task, gpointer source, gpointer data, GCancellable* cancellable) {
  auto* job = static_cast<ReadJob*>(data);
  GError* error = nullptr;
  gssize n = paced_read(G_INPUT_STREAM(source), job->buffer, job->count, cancellable, &error);
  if (n < 0)
    g_task_return_error(task, error);
  else
    g_task_return_int(task, n);
}

void paced_read_async(GInputStream* stream, void* buffer, gsize count, int io_priority,
                      GCancellable* cancellable, GAsyncReadyCallback callback, gpointer user_data) {
  auto* s = PACED_STREAM(stream);
  GTask* task = g_task_new(stream, cancellable, callback, user_data);
  g_task_set_priority(task, io_priority);
  // Only what is left is asked for: a read of 4096 with 1000 bytes to go acquires 1000.
  const uint64_t want = std::min<uint64_t>(count, s->src->end - s->src->pos);
  g_task_set_task_data(task, new ReadJob{buffer, count, want},
                       [](gpointer p) { delete static_cast<ReadJob*>(p); });
  // Holds the reference from g_task_new until it runs, so it must run exactly once: a second run
  // would drop a reference it does not own, and without a run the read would never complete.
  auto start = [task] {
    g_task_run_in_thread(task, read_in_thread);
    g_object_unref(task);
  };
  // The end of the body takes no room, and must not wait behind reads that do.
  if (want == 0)
    start();
  else
    s->src->pacer->acquire(want, start);
}

// If 1000 bytes were acquired and 600 read, 400 are released; on an error n is -1 and all 1000
// are. Room for bytes that were handed over is not released here.
gssize paced_read_finish(GInputStream* stream, GAsyncResult* result, GError** error) {
  auto* job = static_cast<ReadJob*>(g_task_get_task_data(G_TASK(result)));
  const uint64_t acquired = job != nullptr ? job->acquired : 0;
  gssize n = g_task_propagate_int(G_TASK(result), error);
  // What was acquired but not handed over (a short read, an error, a cancel) frees its room.
  const uint64_t handed = n > 0 ? static_cast<uint64_t>(n) : 0;
  if (acquired > handed)
    PACED_STREAM(stream)->src->pacer->release_unused(acquired - handed);
  return n;
}

gboolean paced_close(GInputStream* stream, GCancellable*, GError**) {
  auto* s = PACED_STREAM(stream);
  s->src->file = platform::UniqueFd();
  s->src->pieces.clear();
  s->src->end = s->src->pos;
  return TRUE;
}

void paced_stream_finalize(GObject* object) {
  delete PACED_STREAM(object)->src;
  G_OBJECT_CLASS(paced_stream_parent_class)->finalize(object);
}

// read_async and read_finish belong together: the finish expects a GTask carrying a ReadJob. Left
// to itself, GInputStream's own read_async would call read_fn without asking the pacer.
void paced_stream_class_init(PacedStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = paced_stream_finalize;
  auto* in = G_INPUT_STREAM_CLASS(klass);
  in->read_fn = paced_read;
  in->read_async = paced_read_async;
  in->read_finish = paced_read_finish;
  in->close_fn = paced_close;
}

void paced_stream_init(PacedStream* self) {
  self->src = new PacedStream::Source();
}

GInputStream* make(PacedStream::Source src) {
  auto* s = PACED_STREAM(g_object_new(paced_stream_get_type(), nullptr));
  *s->src = std::move(src);
  return G_INPUT_STREAM(s);
}

} // namespace

// The lengths are summed before the pieces are moved away: a span of 100, a text of 20 and a span
// of 50 give an end of 170.
GInputStream* paced_stream(platform::UniqueFd file, std::vector<BodyPiece> pieces,
                           AssetPacer& pacer) {
  PacedStream::Source src;
  src.file = std::move(file);
  for (const auto& p : pieces)
    src.end += std::holds_alternative<FileSpan>(p) ? std::get<FileSpan>(p).length
                                                   : std::get<std::string>(p).size();
  src.pieces = std::move(pieces);
  src.pacer = &pacer;
  return make(std::move(src));
}

GInputStream* paced_file_stream(platform::UniqueFd file, uint64_t offset, uint64_t length,
                                AssetPacer& pacer) {
  std::vector<BodyPiece> one;
  one.emplace_back(FileSpan{offset, length});
  return paced_stream(std::move(file), std::move(one), pacer);
}

GInputStream* paced_memory_stream(std::string body, AssetPacer& pacer) {
  std::vector<BodyPiece> one;
  // Moved in by emplace_back, so the body is not copied; with no span in the list, the empty
  // descriptor is never read.
  one.emplace_back(std::move(body));
  return paced_stream(platform::UniqueFd(), std::move(one), pacer);
}

} // namespace pebblix::shell
