// An in-memory image codec for tests: it follows a script that makes any one
// step fail (or hand back a missing object), and records what it was asked to
// do. It writes a real output file so that callers' file handling (part
// files, renames) is exercised; the "JPEG" it writes is the script's bytes.
//
// Thread safety: the records are guarded by a mutex; one conversion's objects
// are used by one thread at a time, as the layer's contract says.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/image/image_codec.h"

namespace kv::image {

enum class FakeStep {
    Factory,
    Decoder,
    DecoderNoCodec,  // the decoder step reports that no decoder exists
    Frame,
    Stream,
    StreamFile,
    Encoder,
    EncoderInit,
    NewFrame,
    NewFrameNoFrame,    // succeeds without a frame encoder
    NewFrameNoOptions,  // succeeds without encoder options
    Quality,
    FrameInit,
    Pixels,  // writes part of the output, then fails
    FrameCommit,
    EncoderCommit,
};

struct FakeCodecScript {
    std::optional<FakeStep> fail_at;
    std::string message = "fake failure";
    // Metadata: the frame's blocks, and the three ways copying them can go.
    std::vector<MetadataBlock> metadata;
    bool frame_without_metadata_reader = false;
    bool encoder_without_metadata_writer = false;
    bool metadata_copy_fails = false;
    std::string metadata_error = "fake metadata failure";
    // The size the frame declares before it is decoded.
    PictureSize declared_size{1, 1};
    // What a complete conversion writes.
    std::string output = "fake-jpeg-bytes";
};

class FakeImageCodec : public ImageCodec {
  public:
    explicit FakeImageCodec(FakeCodecScript script = {});
    CodecResult<std::unique_ptr<ImagingFactory>> create_factory() override;

    struct State;
    // The steps reached, in order, named as the `FakeStep` they stand for
    // ("factory", "decoder", ..., "metadata", "pixels", ...).
    std::vector<std::string> steps() const;
    std::vector<float> qualities() const;
    std::vector<std::filesystem::path> sources() const;
    std::vector<std::filesystem::path> outputs() const;
    // Blocks handed to the metadata writer.
    std::vector<MetadataBlock> copied_metadata() const;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace kv::image
