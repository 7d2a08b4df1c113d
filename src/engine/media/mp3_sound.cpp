// MP3 data through libmpg123, fed in the order the movie holds it.

#include "base/handle.h"
#include "engine/media/sound_decode.h"

#include <mpg123.h>

#include <algorithm>
#include <cstring>

namespace kestrel {

struct Mp3Decoder::State {
  Handle<mpg123_handle, mpg123_delete> handle;
  std::string failure;  // set when the handle could not be made or opened
};

Mp3Decoder::Mp3Decoder() : state_(std::make_unique<State>()) {
  int error = MPG123_OK;
  state_->handle.reset(mpg123_new(nullptr, &error));
  if (!state_->handle) {
    state_->failure = mpg123_plain_strerror(error);
    return;
  }
  mpg123_handle* mh = state_->handle.get();
  // Quiet: a damaged frame is skipped, not reported on our standard error. Not gapless: the
  // movie's seek samples, not a header of the encoder's, say what to drop at the start.
  mpg123_param(mh, MPG123_ADD_FLAGS, MPG123_QUIET, 0);
  mpg123_param(mh, MPG123_REMOVE_FLAGS, MPG123_GAPLESS, 0);
  // Every rate in float samples, mono or stereo as the stream is.
  mpg123_format_none(mh);
  const long* rates = nullptr;
  std::size_t count = 0;
  mpg123_rates(&rates, &count);
  for (std::size_t i = 0; i < count; ++i) {
    mpg123_format(mh, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_FLOAT_32);
  }
  if (mpg123_open_feed(mh) != MPG123_OK) state_->failure = mpg123_strerror(mh);
}

Mp3Decoder::~Mp3Decoder() = default;
Mp3Decoder::Mp3Decoder(Mp3Decoder&&) noexcept = default;
Mp3Decoder& Mp3Decoder::operator=(Mp3Decoder&&) noexcept = default;

std::expected<void, std::string> Mp3Decoder::decode(SoundBytes data, DecodedSound& out) {
  if (!state_->failure.empty()) return std::unexpected("MP3 decoder: " + state_->failure);
  mpg123_handle* mh = state_->handle.get();
  if (!data.empty() && mpg123_feed(mh, data.data(), data.size()) != MPG123_OK) {
    return std::unexpected(std::string("MP3 decoder: ") + mpg123_strerror(mh));
  }
  for (;;) {
    off_t frame = 0;
    unsigned char* audio = nullptr;
    std::size_t bytes = 0;
    const int status = mpg123_decode_frame(mh, &frame, &audio, &bytes);
    if (status == MPG123_NEED_MORE) return {};
    if (status == MPG123_NEW_FORMAT) {
      long rate = 0;
      int channels = 0, encoding = 0;
      mpg123_getformat(mh, &rate, &channels, &encoding);
      // A stream is read in the layout of its first frame.
      if (out.samples.empty()) {
        out.rate = static_cast<std::uint32_t>(rate);
        out.channels = static_cast<std::uint16_t>(channels == 2 ? 2 : 1);
      }
      continue;
    }
    if (status != MPG123_OK) return std::unexpected(std::string("MP3 decoder: ") + mpg123_strerror(mh));
    const std::size_t count = bytes / sizeof(float);
    if (count == 0) continue;
    const std::size_t at = out.samples.size();
    out.samples.resize(at + count);
    std::memcpy(out.samples.data() + at, audio, count * sizeof(float));
  }
}

std::expected<SoundExtent, std::string> Mp3Decoder::count(SoundBytes data, std::uint64_t max_frames) {
  if (!state_->failure.empty()) return std::unexpected("MP3 decoder: " + state_->failure);
  mpg123_handle* mh = state_->handle.get();
  constexpr std::size_t kFeed = 64 * 1024;
  SoundExtent length;
  std::size_t fed = 0;
  while (length.frames < max_frames) {
    const int status = mpg123_framebyframe_next(mh);
    if (status == MPG123_NEED_MORE) {
      if (fed == data.size()) break;
      const std::size_t n = std::min(kFeed, data.size() - fed);
      if (mpg123_feed(mh, data.data() + fed, n) != MPG123_OK) {
        return std::unexpected(std::string("MP3 decoder: ") + mpg123_strerror(mh));
      }
      fed += n;
      continue;
    }
    if (status != MPG123_OK && status != MPG123_NEW_FORMAT) {
      return std::unexpected(std::string("MP3 decoder: ") + mpg123_strerror(mh));
    }
    if (length.rate == 0) {
      long rate = 0;
      int channels = 0, encoding = 0;
      if (mpg123_getformat(mh, &rate, &channels, &encoding) == MPG123_OK)
        length.rate = static_cast<std::uint32_t>(rate);
    }
    length.frames += static_cast<std::uint64_t>(std::max(0, mpg123_spf(mh)));
  }
  return length;
}

}  // namespace kestrel
