#include "platform/image/fake_image_codec.h"

#include <fcntl.h>
#include <unistd.h>

#include "core/io_error.h"

namespace kv::image {

// The mutex guards the recorded lists. `script` is read without it, as it is written only in the
// `FakeImageCodec` constructor, before the state is shared.
struct FakeImageCodec::State {
    FakeCodecScript script;
    mutable std::mutex mutex;
    std::vector<std::string> steps;
    std::vector<float> qualities;
    std::vector<std::filesystem::path> sources;
    std::vector<std::filesystem::path> outputs;
    std::vector<MetadataBlock> copied;

    // Records the step; answers the scripted failure when it is this one.
    std::optional<CodecFailure> reach(const char* name, FakeStep step) {
        std::lock_guard g(mutex);
        // Recorded before the failure is decided, so a failing step still shows up as the last one
        // reached.
        steps.emplace_back(name);
        if (script.fail_at == step) return CodecFailure{script.message, false};
        return std::nullopt;
    }
    // Asks about a step without recording it, for variants that alter a result rather than stop at
    // a step of their own.
    bool scripted(FakeStep step) const { return script.fail_at == step; }
};

namespace {

using State = FakeImageCodec::State;

// Owns the descriptor. If the encoder's `commit` never ran, it is closed when the last sharer lets
// go.
struct FakeFile {
    int fd = -1;
    ~FakeFile() {
        if (fd >= 0) ::close(fd);
    }
    void write(const std::string& bytes) {
        // After the encoder's `commit` the descriptor is -1, and a late write does nothing.
        if (fd < 0) return;
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        static_cast<void>(n);
    }
};

class FakeReader : public MetadataReader {
  public:
    explicit FakeReader(std::shared_ptr<State> s) : s_(std::move(s)) {}
    CodecResult<std::vector<MetadataBlock>> blocks() override { return s_->script.metadata; }

  private:
    std::shared_ptr<State> s_;
};

class FakeFrame : public ImageFrame {
  public:
    // `s_` is declared before `reader_`, so it is copied from `s` before `s` is moved away.
    // Swapping the members would leave `s_` null.
    explicit FakeFrame(std::shared_ptr<State> s) : s_(s), reader_(std::move(s)) {}
    PictureSize declared_size() const override { return s_->script.declared_size; }
    MetadataReader* metadata_reader() override {
        // The reader is part of the frame, so the pointer is good only as long as the frame lives.
        return s_->script.frame_without_metadata_reader ? nullptr : &reader_;
    }
    CodecResult<RgbImage> decode() override {
        // Static, so that the one black pixel outlives this call.
        static const std::uint8_t pixel[3] = {0, 0, 0};
        RgbImage img;
        img.width = img.height = 1;
        img.stride = 3;
        img.pixels = pixel;
        return img;
    }

  private:
    std::shared_ptr<State> s_;
    FakeReader reader_;
};

class FakeDecoder : public ImageDecoder {
  public:
    explicit FakeDecoder(std::shared_ptr<State> s) : s_(std::move(s)) {}
    // The index is ignored: each one gives a fresh frame.
    CodecResult<std::unique_ptr<ImageFrame>> frame(std::uint32_t) override {
        if (auto f = s_->reach("frame", FakeStep::Frame)) return fail(*f);
        return std::unique_ptr<ImageFrame>(std::make_unique<FakeFrame>(s_));
    }

  private:
    std::shared_ptr<State> s_;
};

class FakeStream : public OutputStream {
  public:
    explicit FakeStream(std::shared_ptr<State> s) : s_(std::move(s)) {}
    CodecResult<void> initialize_from_filename(const std::filesystem::path& path) override {
        if (auto f = s_->reach("stream file", FakeStep::StreamFile)) return fail(*f);
        // `O_EXCL` makes the open fail if anything already exists at the path, so a caller must
        // pass a new name, as the fake never overwrites.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return fail(CodecFailure{last_io_error().display(), false});
        file = std::make_shared<FakeFile>();
        file->fd = fd;
        // Taken only now because `reach` locks the same non-recursive mutex. A path is listed in
        // `outputs` only once its file was created, while `sources` also lists paths whose decoder
        // failed.
        std::lock_guard g(s_->mutex);
        s_->outputs.push_back(path);
        return {};
    }
    std::shared_ptr<FakeFile> file;

  private:
    std::shared_ptr<State> s_;
};

class FakeOptions : public EncoderOptions {
  public:
    explicit FakeOptions(std::shared_ptr<State> s) : s_(std::move(s)) {}
    CodecResult<void> set_image_quality(float q) override {
        if (auto f = s_->reach("quality", FakeStep::Quality)) return fail(*f);
        std::lock_guard g(s_->mutex);
        s_->qualities.push_back(q);
        return {};
    }

  private:
    std::shared_ptr<State> s_;
};

class FakeWriter : public MetadataWriter {
  public:
    explicit FakeWriter(std::shared_ptr<State> s) : s_(std::move(s)) {}
    // Logs its step by hand because its failure comes from `metadata_copy_fails`, not from
    // `fail_at`. The lock is released before the reader is called and taken again to store the
    // blocks.
    CodecResult<void> initialize_from_block_reader(MetadataReader& reader) override {
        {
            std::lock_guard g(s_->mutex);
            s_->steps.emplace_back("metadata");
        }
        if (s_->script.metadata_copy_fails) return fail(CodecFailure{s_->script.metadata_error});
        auto blocks = reader.blocks();
        if (!blocks) return fail(blocks.error());
        std::lock_guard g(s_->mutex);
        s_->copied = *blocks;
        return {};
    }

  private:
    std::shared_ptr<State> s_;
};

class FakeFrameEncoder : public FrameEncoder {
  public:
    FakeFrameEncoder(std::shared_ptr<State> s, std::shared_ptr<FakeFile> file)
        : s_(s), file_(std::move(file)), writer_(std::move(s)) {}
    CodecResult<void> initialize(EncoderOptions&) override {
        if (auto f = s_->reach("frame init", FakeStep::FrameInit)) return fail(*f);
        return {};
    }
    MetadataWriter* metadata_writer() override {
        return s_->script.encoder_without_metadata_writer ? nullptr : &writer_;
    }
    // Writes the first half of the scripted output and leaves the rest to `commit`: of 5 bytes, 2
    // go out here and 3 there.
    CodecResult<void> write_source(ImageFrame& frame) override {
        const std::string& out = s_->script.output;
        if (auto f = s_->reach("pixels", FakeStep::Pixels)) {
            // A scripted failure still leaves half the output behind, so a caller's clean-up of a
            // partial file can be exercised.
            file_->write(out.substr(0, out.size() / 2));
            return fail(*f);
        }
        // The picture is decoded only to pass on a failure; its pixels do not affect the output.
        if (auto img = frame.decode(); !img) return fail(img.error());
        file_->write(out.substr(0, out.size() / 2));
        return {};
    }
    CodecResult<void> commit() override {
        if (auto f = s_->reach("frame commit", FakeStep::FrameCommit)) return fail(*f);
        const std::string& out = s_->script.output;
        file_->write(out.substr(out.size() / 2));
        return {};
    }

  private:
    std::shared_ptr<State> s_;
    std::shared_ptr<FakeFile> file_;
    FakeWriter writer_;
};

class FakeEncoder : public JpegEncoder {
  public:
    explicit FakeEncoder(std::shared_ptr<State> s) : s_(std::move(s)) {}
    CodecResult<void> initialize(OutputStream& stream) override {
        if (auto f = s_->reach("encoder init", FakeStep::EncoderInit)) return fail(*f);
        // Accepts only this fake's own stream, and only after `initialize_from_filename` has given
        // it a file.
        auto* fake = dynamic_cast<FakeStream*>(&stream);
        if (!fake || !fake->file) return fail(CodecFailure{"stream not initialised"});
        file_ = fake->file;
        return {};
    }
    CodecResult<NewFrame> create_new_frame() override {
        if (auto f = s_->reach("new frame", FakeStep::NewFrame)) return fail(*f);
        NewFrame out;
        // These two script steps let the call succeed with one pointer null, so the caller's
        // handling of a half-filled result can be tried.
        if (!s_->scripted(FakeStep::NewFrameNoFrame))
            out.frame = std::make_unique<FakeFrameEncoder>(s_, file_);
        if (!s_->scripted(FakeStep::NewFrameNoOptions))
            out.options = std::make_unique<FakeOptions>(s_);
        return out;
    }
    CodecResult<void> commit() override {
        if (auto f = s_->reach("encoder commit", FakeStep::EncoderCommit)) return fail(*f);
        // Setting the shared descriptor to -1 keeps the `FakeFile` destructor from closing it a
        // second time.
        if (file_ && file_->fd >= 0) {
            ::close(file_->fd);
            file_->fd = -1;
        }
        return {};
    }

  private:
    std::shared_ptr<State> s_;
    std::shared_ptr<FakeFile> file_;
};

class FakeFactory : public ImagingFactory {
  public:
    explicit FakeFactory(std::shared_ptr<State> s) : s_(std::move(s)) {}
    CodecResult<std::unique_ptr<ImageDecoder>> create_decoder_from_filename(
        const std::filesystem::path& path) override {
        {
            std::lock_guard g(s_->mutex);
            s_->sources.push_back(path);
        }
        if (auto f = s_->reach("decoder", FakeStep::Decoder)) return fail(*f);
        // The "decoder" step is already recorded by now. This failure carries true in its second
        // field, where the ones from `reach` carry false.
        if (s_->scripted(FakeStep::DecoderNoCodec))
            return fail(CodecFailure{s_->script.message, true});
        return std::unique_ptr<ImageDecoder>(std::make_unique<FakeDecoder>(s_));
    }
    CodecResult<std::unique_ptr<OutputStream>> create_stream() override {
        if (auto f = s_->reach("stream", FakeStep::Stream)) return fail(*f);
        return std::unique_ptr<OutputStream>(std::make_unique<FakeStream>(s_));
    }
    CodecResult<std::unique_ptr<JpegEncoder>> create_jpeg_encoder() override {
        if (auto f = s_->reach("encoder", FakeStep::Encoder)) return fail(*f);
        return std::unique_ptr<JpegEncoder>(std::make_unique<FakeEncoder>(s_));
    }

  private:
    std::shared_ptr<State> s_;
};

}  // namespace

FakeImageCodec::FakeImageCodec(FakeCodecScript script) : state_(std::make_shared<State>()) {
    state_->script = std::move(script);
}

CodecResult<std::unique_ptr<ImagingFactory>> FakeImageCodec::create_factory() {
    if (auto f = state_->reach("factory", FakeStep::Factory)) return fail(*f);
    return std::unique_ptr<ImagingFactory>(std::make_unique<FakeFactory>(state_));
}

std::vector<std::string> FakeImageCodec::steps() const {
    // The lists are copied under the lock, so a test gets a snapshot that later steps do not
    // change.
    std::lock_guard g(state_->mutex);
    return state_->steps;
}
std::vector<float> FakeImageCodec::qualities() const {
    std::lock_guard g(state_->mutex);
    return state_->qualities;
}
std::vector<std::filesystem::path> FakeImageCodec::sources() const {
    std::lock_guard g(state_->mutex);
    return state_->sources;
}
std::vector<std::filesystem::path> FakeImageCodec::outputs() const {
    std::lock_guard g(state_->mutex);
    return state_->outputs;
}
std::vector<MetadataBlock> FakeImageCodec::copied_metadata() const {
    std::lock_guard g(state_->mutex);
    return state_->copied;
}

}  // namespace kv::image
