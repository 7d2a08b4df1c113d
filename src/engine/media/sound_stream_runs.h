#pragma once
// The runs of one sound stream decoded for the track. Each block of an uncompressed, ADPCM or
// Nellymoser run starts at its own frame's time: one with more samples than its frame lasts is
// cut there, one with fewer leaves silence, so the stream stays with its frames however its
// blocks' counts add up. Speex blocks hold whole 20 ms frames, never a frame's exact count, so a
// Speex run plays its blocks one after another, as decoded.

#include "engine/media/sound_decode.h"
#include "engine/media/sound_schedule.h"

#include <atomic>
#include <span>

namespace kestrel {

// Decodes the runs of one stream in order; an MP3 or Speex stream keeps its decoder from run to run.
class StreamRuns {
 public:
  StreamRuns(const SoundCoding& coding, double frame_rate, const std::atomic<bool>* stop)
      : coding_(coding), frame_rate_(frame_rate), stop_(stop) {}

  // An uncompressed, ADPCM, MP3 or Speex run at the coding's rate; a set `stop` answers "stopped".
  DecodeResult decode(std::span<const ScheduledBlock> blocks);
  // FFmpeg's answer for a Nellymoser run. Nellymoser codes 256 samples in every 64 bytes, so each
  // block's share of it is known from its size and laid at its frame.
  DecodeResult lay_ffmpeg_answer(std::span<const ScheduledBlock> blocks, DecodeResult whole) const;

 private:
  // The frame (at `rate`) where the block starts, counted from the run's first block.
  std::size_t block_start(std::span<const ScheduledBlock> blocks, const ScheduledBlock& block,
                          std::uint32_t rate) const;
  DecodeResult decode_mp3(std::span<const ScheduledBlock> blocks, DecodedSound& out);
  DecodeResult decode_speex(std::span<const ScheduledBlock> blocks, DecodedSound& out);

  SoundCoding coding_;
  double frame_rate_;
  const std::atomic<bool>* stop_;
  Mp3Decoder mp3_;
  SpeexDecoder speex_;
};

}  // namespace kestrel
