#include "platform/desktop/file_stream.h"

#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

// The instance: GIO reads one chunk at a time and never two at once on the same stream.
struct KestrelFileRangeStream {
  GInputStream parent;
  int fd;
  guint64 offset;  // of the next byte to read
  guint64 left;    // bytes still to come
};

struct KestrelFileRangeStreamClass {
  GInputStreamClass parent_class;
};

G_DEFINE_TYPE(KestrelFileRangeStream, kestrel_file_range_stream, G_TYPE_INPUT_STREAM)

KestrelFileRangeStream* self_of(GInputStream* stream) { return reinterpret_cast<KestrelFileRangeStream*>(stream); }

gssize read_chunk(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable, GError** error) {
  KestrelFileRangeStream* self = self_of(stream);
  if (g_cancellable_set_error_if_cancelled(cancellable, error)) return -1;
  if (self->left == 0 || count == 0) return 0;
  const gsize want = static_cast<gsize>(std::min<guint64>(count, self->left));
  for (;;) {
    const ssize_t n = ::pread(self->fd, buffer, want, static_cast<off_t>(self->offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int saved = errno;
      g_set_error_literal(error, G_IO_ERROR, g_io_error_from_errno(saved), g_strerror(saved));
      return -1;
    }
    if (n == 0) {
      g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, "the file ended before its promised length");
      return -1;
    }
    self->offset += static_cast<guint64>(n);
    self->left -= static_cast<guint64>(n);
    return n;
  }
}

void close_fd(KestrelFileRangeStream* self) {
  if (self->fd >= 0) ::close(self->fd);
  self->fd = -1;
}

gboolean close_stream(GInputStream* stream, GCancellable*, GError**) {
  close_fd(self_of(stream));
  return TRUE;
}

void finalize(GObject* object) {
  close_fd(reinterpret_cast<KestrelFileRangeStream*>(object));
  G_OBJECT_CLASS(kestrel_file_range_stream_parent_class)->finalize(object);
}

void kestrel_file_range_stream_class_init(KestrelFileRangeStreamClass* klass) {
  // No read_async of our own: GIO's default runs read_chunk in its thread pool for a stream that
  // cannot be polled, and so off the main loop.
  klass->parent_class.read_fn = read_chunk;
  klass->parent_class.close_fn = close_stream;
  G_OBJECT_CLASS(klass)->finalize = finalize;
}

void kestrel_file_range_stream_init(KestrelFileRangeStream* self) {
  self->fd = -1;
  self->offset = 0;
  self->left = 0;
}

}  // namespace

namespace kestrel::desktop {

GInputStream* new_file_range_stream(UniqueFd file, std::uint64_t offset, std::uint64_t length) {
  auto* self = static_cast<KestrelFileRangeStream*>(g_object_new(kestrel_file_range_stream_get_type(), nullptr));
  self->fd = file.release();
  self->offset = offset;
  self->left = length;
  return G_INPUT_STREAM(self);
}

}  // namespace kestrel::desktop
