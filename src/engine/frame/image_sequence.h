#pragma once
// Image-sequence output: a folder of its own per export, and one PNG, BMP, JPEG or TIFF file per
// frame named "frame_{:06}.{ext}" after the timeline frame number. Part of the encoder module
// (log target kestrel_lib::engine::encoder).

#include "model/app_error.h"
#include "model/convert_settings.h"
#include "platform/staged_output.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kestrel {

// "png", "bmp", "jpg" or "tiff"; every format that is not an image sequence counts as PNG.
std::string_view image_sequence_extension(OutputFormat format);

// The file name of one frame: "frame_000007.png"; seven or more digits are written in full.
std::string image_frame_file_name(std::uint32_t frame_number, OutputFormat format);

// The folder name one export asks for: `output_dir`/"{stem}_{ext}" without an output path; the
// output path itself when it is an existing folder or has no extension; else its parent joined
// with "{its stem}_{ext}". Its parent is created; the folder itself is not: the export writes
// into a temporary folder that takes this name (or "{name}_1" … when it is taken) only when it
// is complete.
Result<std::filesystem::path> image_sequence_folder(const std::filesystem::path& output_dir,
                                                    const std::optional<std::filesystem::path>& output_path,
                                                    std::string_view stem, OutputFormat format);
// Creates one folder (not its parents); Encoder "{cause}: Failed to create image sequence folder {}".
Status create_image_sequence_folder(const std::filesystem::path& folder);
// Gives a finished sequence, written into `staged`'s temporary folder, the folder name asked
// for, or the first free "{name}_1" … "{name}_10000", and logs "[Encoder] Image sequence folder:
// {}". Encoder "Could not allocate a unique image-sequence folder" when every name is taken, else
// "{cause}: Failed to create image sequence folder {}"; the temporary folder is then removed.
Result<std::filesystem::path> name_image_sequence_folder(platform::StagedOutput& staged);

// Writes one frame (straight RGBA, rows top to bottom) into the folder, replacing a file of the
// same name. JPEG drops alpha and uses `quality` limited to 1 to 100; BMP drops alpha.
Status write_image_frame(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
                         const std::filesystem::path& folder, std::uint32_t frame_number, OutputFormat format,
                         std::uint8_t quality);

}  // namespace kestrel
