#pragma once
// The runs of one sound stream decoded for the track. A player decodes a stream's blocks one
// after another, so a run's samples are laid end to end, never cut or padded at a block's seam.
// They are held to the frames all the same: where a block would start further from its frame's
// time than the tolerance (one codec unit and a millisecond), the stretch since the last such
// point is played a little faster or slower so the block starts on its frame. A steady
// difference (a header's constant count) is so taken up by a change of speed far below hearing;
// a block missing its samples or holding far too many is instead met by silence or a cut.
// Nellymoser and Speex blocks hold whole codec units (256 samples, 20 ms frames), never a frame's
// exact count, so their tolerance is one unit.

#include "engine/media/sound_decode.h"
#include "engine/media/sound_schedule.h"

#include <atomic>
#include <span>

namespace kestrel {

// Decodes the runs of one stream in order; an MP3 or Speex stream keeps its decoder from run to run.
class StreamRuns {
 public:
  // `block_count`: the header's samples a block.
  StreamRuns(const SoundCoding& coding, double frame_rate, std::uint16_t block_count, const std::atomic<bool>* stop)
      : coding_(coding), frame_rate_(frame_rate), block_count_(block_count), stop_(stop) {}

  // An uncompressed, ADPCM, MP3 or Speex run at the coding's rate; a set `stop` answers "stopped".
  DecodeResult decode(std::span<const ScheduledBlock> blocks);
  // FFmpeg's answer for a Nellymoser run. Nellymoser codes 256 samples in every 64 bytes, so each
  // block's share of it is known from its size and laid at its frame.
  DecodeResult lay_ffmpeg_answer(std::span<const ScheduledBlock> blocks, DecodeResult whole) const;

 private:
  DecodeResult decode_mp3(std::span<const ScheduledBlock> blocks, DecodedSound& out);
  DecodeResult decode_speex(std::span<const ScheduledBlock> blocks, DecodedSound& out);
  std::size_t adpcm_count(std::span<const ScheduledBlock> blocks, std::size_t b, std::size_t fewest,
                          std::size_t most) const;

  SoundCoding coding_;
  double frame_rate_;
  std::size_t block_count_;
  const std::atomic<bool>* stop_;
  Mp3Decoder mp3_;
  SpeexDecoder speex_;
};

// `whole`, the run's blocks decoded one after another (block i's samples from frame `starts[i]`
// on), held to the blocks' frames at `frame_rate` within one `unit` (the codec's samples a
// packet: 1 for PCM) and a millisecond, as the header describes. A set `stop` answers "stopped".
DecodeResult hold_to_frames(DecodedSound whole, std::span<const std::size_t> starts,
                            std::span<const ScheduledBlock> blocks, double frame_rate, std::size_t unit,
                            const std::atomic<bool>* stop);

}  // namespace kestrel
