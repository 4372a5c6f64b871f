#include "platform/m4afile.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tovra {

namespace {

// FFmpeg talks on stderr at its info level (encoder statistics and the like); only its errors
// are of interest.
void quietFFmpeg()
{
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_ERROR); });
}

QString avError(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return QString::fromUtf8(text);
}

// Owners of FFmpeg objects, so that every path out of a function frees them.
struct FormatOutput
{
    AVFormatContext *ctx = nullptr;
    ~FormatOutput()
    {
        if (!ctx)
            return;
        if (ctx->pb)
            avio_closep(&ctx->pb);
        avformat_free_context(ctx);
    }
};
// The demuxers a session audio file may be read with: the MPEG-4 one we write with, and WAV for
// the test feed. Every other input format FFmpeg knows stays out, above all those that read
// other files on the file's say (playlists, concat scripts).
constexpr const char *kReadableFormats = "mov,mp4,m4a,3gp,3g2,mj2,wav";

int readFromDescriptor(void *opaque, uint8_t *buffer, int size)
{
    const int fd = *static_cast<const int *>(opaque);
    for (;;) {
        const ssize_t got = ::read(fd, buffer, std::size_t(size));
        if (got > 0)
            return int(got);
        if (got == 0)
            return AVERROR_EOF;
        if (errno != EINTR)
            return AVERROR(errno);
    }
}

int64_t seekDescriptor(void *opaque, int64_t offset, int whence)
{
    const int fd = *static_cast<const int *>(opaque);
    whence &= ~AVSEEK_FORCE;
    if (whence == AVSEEK_SIZE) {
        struct stat info = {};
        return ::fstat(fd, &info) == 0 ? int64_t(info.st_size) : AVERROR(errno);
    }
    const off_t at = ::lseek(fd, off_t(offset), whence);
    return at < 0 ? AVERROR(errno) : int64_t(at);
}

// A demuxer that wants to open a further file or URL (a data reference, a segment) is refused.
int refuseFurtherInputs(AVFormatContext *, AVIOContext **, const char *, int, AVDictionary **)
{
    return AVERROR(EPERM);
}

// An input file: opened by us (a regular file, not through a symbolic link, without waiting on a
// FIFO) and handed to FFmpeg as a stream of bytes, so FFmpeg opens nothing by name.
struct FormatInput
{
    AVFormatContext *ctx = nullptr;
    AVIOContext *io = nullptr;
    int fd = -1;

    FormatInput() = default;
    FormatInput(const FormatInput &) = delete;
    FormatInput &operator=(const FormatInput &) = delete;
    ~FormatInput()
    {
        avformat_close_input(&ctx);
        if (io) {
            av_freep(&io->buffer);
            avio_context_free(&io);
        }
        if (fd >= 0)
            ::close(fd);
    }

    // Opens the file and its container. False, with the reason, when it is not a regular file,
    // cannot be read or is not a file of the formats above.
    bool open(const QString &path, QString *error)
    {
        const QByteArray nativePath = QFile::encodeName(path);
        // O_NONBLOCK: opening a FIFO for reading would wait for a writer; it changes nothing for
        // a regular file.
        fd = ::open(nativePath.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            *error = errno == ELOOP ? QStringLiteral("a symbolic link, not a recording")
                                    : QStringLiteral("opening: ") + QString::fromLocal8Bit(std::strerror(errno));
            return false;
        }
        struct stat info = {};
        if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
            *error = QStringLiteral("not a regular file");
            return false;
        }

        constexpr int bufferSize = 1 << 16;
        auto *buffer = static_cast<unsigned char *>(av_malloc(bufferSize));
        if (buffer)
            io = avio_alloc_context(buffer, bufferSize, 0, &fd, readFromDescriptor, nullptr, seekDescriptor);
        if (!io) {
            av_free(buffer);
            *error = QStringLiteral("opening: ") + avError(AVERROR(ENOMEM));
            return false;
        }

        const AVInputFormat *format = nullptr;
        int ret = av_probe_input_buffer2(io, &format, nativePath.constData(), nullptr, 0, 0);
        if (ret < 0) {
            *error = QStringLiteral("not an audio file: ") + avError(ret);
            return false;
        }
        if (av_match_list(format->name, kReadableFormats, ',') <= 0) {
            *error = QStringLiteral("not an MPEG-4 audio or WAV file (%1)").arg(QString::fromUtf8(format->long_name));
            return false;
        }

        ctx = avformat_alloc_context();
        if (!ctx) {
            *error = QStringLiteral("opening: ") + avError(AVERROR(ENOMEM));
            return false;
        }
        ctx->pb = io;
        ctx->flags |= AVFMT_FLAG_CUSTOM_IO;
        ctx->io_open = refuseFurtherInputs;
        // The same limits once more, for anything inside the demuxer that opens by name.
        AVDictionary *options = nullptr;
        av_dict_set(&options, "format_whitelist", kReadableFormats, 0);
        av_dict_set(&options, "protocol_whitelist", "file", 0);
        ret = avformat_open_input(&ctx, nativePath.constData(), format, &options);
        av_dict_free(&options);
        if (ret < 0) {
            *error = QStringLiteral("opening: ") + avError(ret);
            return false;
        }
        ret = avformat_find_stream_info(ctx, nullptr);
        if (ret < 0) {
            *error = QStringLiteral("reading the streams: ") + avError(ret);
            return false;
        }
        return true;
    }
};
struct CodecContext
{
    AVCodecContext *ctx = nullptr;
    ~CodecContext() { avcodec_free_context(&ctx); }
};
struct Frame
{
    AVFrame *ptr = av_frame_alloc();
    ~Frame() { av_frame_free(&ptr); }
};
struct Packet
{
    AVPacket *ptr = av_packet_alloc();
    ~Packet() { av_packet_free(&ptr); }
};
struct Resampler
{
    SwrContext *ctx = nullptr;
    ~Resampler() { swr_free(&ctx); }
};

} // namespace

// ---- M4aWriter ------------------------------------------------------------------------------

struct M4aWriter::Impl
{
    FormatOutput format;
    CodecContext encoder;
    Frame frame;
    Packet packet;
    AVStream *stream = nullptr;
    std::vector<float> pending; // samples waiting for a whole encoder frame
    std::size_t pendingStart = 0;
    int64_t nextPts = 0;
    bool open = false;
    QString error;

    bool fail(const QString &what, int code)
    {
        error = what + QStringLiteral(": ") + avError(code);
        return false;
    }

    // Sends one frame (or the end, for nullptr) and writes every packet the encoder has ready.
    bool encode(AVFrame *input)
    {
        int ret = avcodec_send_frame(encoder.ctx, input);
        if (ret < 0)
            return fail(QStringLiteral("encoding"), ret);
        for (;;) {
            ret = avcodec_receive_packet(encoder.ctx, packet.ptr);
            if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF)
                return true;
            if (ret < 0)
                return fail(QStringLiteral("encoding"), ret);
            av_packet_rescale_ts(packet.ptr, encoder.ctx->time_base, stream->time_base);
            packet.ptr->stream_index = stream->index;
            ret = av_interleaved_write_frame(format.ctx, packet.ptr);
            if (ret < 0)
                return fail(QStringLiteral("writing"), ret);
        }
    }

    bool encodePending(std::size_t count)
    {
        if (av_frame_make_writable(frame.ptr) < 0)
            return fail(QStringLiteral("encoding"), AVERROR(ENOMEM));
        frame.ptr->nb_samples = int(count);
        std::memcpy(frame.ptr->data[0], pending.data() + pendingStart, count * sizeof(float));
        frame.ptr->pts = nextPts;
        nextPts += int64_t(count);
        pendingStart += count;
        return encode(frame.ptr);
    }
};

M4aWriter::M4aWriter()
    : d(std::make_unique<Impl>())
{
    quietFFmpeg();
}

M4aWriter::~M4aWriter()
{
    if (d->open)
        finish();
}

bool M4aWriter::open(const QString &path)
{
    if (d->open)
        finish();
    d = std::make_unique<Impl>();
    const QByteArray nativePath = QFile::encodeName(path);

    // "ipod" is FFmpeg's MPEG-4 audio (.m4a) flavour of the MP4 muxer.
    int ret = avformat_alloc_output_context2(&d->format.ctx, nullptr, "ipod", nativePath.constData());
    if (ret < 0)
        return d->fail(QStringLiteral("creating the container"), ret);

    const AVCodec *codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!codec) {
        d->error = QStringLiteral("no AAC encoder in this FFmpeg");
        return false;
    }
    d->encoder.ctx = avcodec_alloc_context3(codec);
    AVCodecContext *enc = d->encoder.ctx;
    enc->sample_fmt = AV_SAMPLE_FMT_FLTP; // planar float with one channel: our samples as they are
    enc->sample_rate = sampleRate;
    av_channel_layout_default(&enc->ch_layout, 1);
    enc->bit_rate = 32000;
    enc->time_base = AVRational{1, sampleRate};
    if (d->format.ctx->oformat->flags & AVFMT_GLOBALHEADER)
        enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    // The "fast" search of FFmpeg's AAC encoder costs a fraction of its default one and is
    // transparent enough for speech at this rate.
    AVDictionary *codecOptions = nullptr;
    av_dict_set(&codecOptions, "aac_coder", "fast", 0);
    ret = avcodec_open2(enc, codec, &codecOptions);
    av_dict_free(&codecOptions);
    if (ret < 0)
        return d->fail(QStringLiteral("opening the AAC encoder"), ret);

    d->stream = avformat_new_stream(d->format.ctx, nullptr);
    if (!d->stream)
        return d->fail(QStringLiteral("creating the audio track"), AVERROR(ENOMEM));
    d->stream->time_base = enc->time_base;
    ret = avcodec_parameters_from_context(d->stream->codecpar, enc);
    if (ret < 0)
        return d->fail(QStringLiteral("creating the audio track"), ret);

    ret = avio_open(&d->format.ctx->pb, nativePath.constData(), AVIO_FLAG_WRITE);
    if (ret < 0)
        return d->fail(QStringLiteral("creating the file"), ret);

    AVDictionary *options = nullptr;
    // Index first and empty, then self-contained fragments of about a second, each flushed as it
    // is written: the file is readable however the recording ends.
    av_dict_set(&options, "movflags", "empty_moov+default_base_moof", 0);
    av_dict_set(&options, "frag_duration", "1000000", 0);
    av_dict_set(&options, "flush_packets", "1", 0);
    ret = avformat_write_header(d->format.ctx, &options);
    av_dict_free(&options);
    if (ret < 0)
        return d->fail(QStringLiteral("writing the file header"), ret);

    AVFrame *frame = d->frame.ptr;
    frame->format = enc->sample_fmt;
    frame->sample_rate = enc->sample_rate;
    av_channel_layout_copy(&frame->ch_layout, &enc->ch_layout);
    frame->nb_samples = enc->frame_size;
    ret = av_frame_get_buffer(frame, 0);
    if (ret < 0)
        return d->fail(QStringLiteral("allocating a frame"), ret);

    d->pending.reserve(std::size_t(enc->frame_size) * 4);
    d->open = true;
    return true;
}

bool M4aWriter::isOpen() const
{
    return d->open;
}

bool M4aWriter::write(const float *samples, std::size_t frames)
{
    if (!d->open)
        return false;
    // Drop what was encoded before appending, so the buffer stays at most one frame long.
    d->pending.erase(d->pending.begin(), d->pending.begin() + std::ptrdiff_t(d->pendingStart));
    d->pendingStart = 0;
    d->pending.insert(d->pending.end(), samples, samples + frames);
    const auto frameSize = std::size_t(d->encoder.ctx->frame_size);
    bool ok = true;
    while (d->pending.size() - d->pendingStart >= frameSize)
        ok = d->encodePending(frameSize) && ok;
    return ok;
}

bool M4aWriter::finish()
{
    if (!d->open)
        return false;
    d->open = false;
    bool ok = true;
    const std::size_t rest = d->pending.size() - d->pendingStart;
    if (rest > 0)
        ok = d->encodePending(rest); // the encoder takes a short last frame
    ok = d->encode(nullptr) && ok;
    const int ret = av_write_trailer(d->format.ctx);
    if (ret < 0)
        ok = d->fail(QStringLiteral("completing the file"), ret);
    if (avio_closep(&d->format.ctx->pb) < 0 && ok)
        ok = d->fail(QStringLiteral("closing the file"), AVERROR(EIO));
    return ok;
}

QString M4aWriter::errorString() const
{
    return d->error;
}

// ---- AudioFileReader ------------------------------------------------------------------------

struct AudioFileReader::Impl
{
    FormatInput format;
    CodecContext decoder;
    Resampler resampler;
    Frame frame;
    Packet packet;
    int streamIndex = -1;
    int outputRate = 16000;
    bool inputDone = false; // the demuxer has no more packets
    bool decoderDone = false; // the decoder gave everything
    std::vector<float> ready; // converted samples not handed out yet
    QString error;

    bool fail(const QString &what, int code)
    {
        error = what + QStringLiteral(": ") + avError(code);
        return false;
    }

    // Converts one decoded frame (or drains the resampler, for nullptr) into `ready`.
    bool convert(const AVFrame *input)
    {
        const int inSamples = input ? input->nb_samples : 0;
        const int capacity = swr_get_out_samples(resampler.ctx, inSamples);
        if (capacity <= 0)
            return true;
        std::vector<float> out(static_cast<std::size_t>(capacity));
        auto *outData = reinterpret_cast<uint8_t *>(out.data());
        const int made = swr_convert(resampler.ctx, &outData, capacity,
                                     input ? const_cast<const uint8_t **>(input->extended_data) : nullptr, inSamples);
        if (made < 0)
            return fail(QStringLiteral("resampling"), made);
        ready.insert(ready.end(), out.begin(), out.begin() + made);
        return true;
    }

    // Decodes until at least one more converted sample is ready or the audio ended.
    bool step()
    {
        while (!decoderDone) {
            int ret = avcodec_receive_frame(decoder.ctx, frame.ptr);
            if (ret >= 0) {
                const bool ok = convert(frame.ptr);
                av_frame_unref(frame.ptr);
                if (!ok)
                    return false;
                if (!ready.empty())
                    return true;
                continue;
            }
            if (ret == AVERROR_EOF) {
                decoderDone = true;
                return convert(nullptr);
            }
            if (ret != AVERROR(EAGAIN))
                return fail(QStringLiteral("decoding"), ret);
            if (inputDone) {
                avcodec_send_packet(decoder.ctx, nullptr);
                continue;
            }
            ret = av_read_frame(format.ctx, packet.ptr);
            if (ret == AVERROR_EOF) {
                inputDone = true;
                avcodec_send_packet(decoder.ctx, nullptr);
                continue;
            }
            if (ret < 0)
                return fail(QStringLiteral("reading"), ret);
            if (packet.ptr->stream_index == streamIndex) {
                ret = avcodec_send_packet(decoder.ctx, packet.ptr);
                // A damaged packet (a recording cut off mid-fragment) ends nothing by itself.
                if (ret < 0 && ret != AVERROR(EAGAIN) && ret != AVERROR_INVALIDDATA) {
                    av_packet_unref(packet.ptr);
                    return fail(QStringLiteral("decoding"), ret);
                }
            }
            av_packet_unref(packet.ptr);
        }
        return true;
    }
};

AudioFileReader::AudioFileReader()
    : d(std::make_unique<Impl>())
{
    quietFFmpeg();
}

AudioFileReader::~AudioFileReader() = default;

bool AudioFileReader::open(const QString &path, int outputRate)
{
    d = std::make_unique<Impl>();
    d->outputRate = outputRate;
    if (!d->format.open(path, &d->error))
        return false;
    const AVCodec *codec = nullptr;
    int ret = av_find_best_stream(d->format.ctx, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    if (ret < 0)
        return d->fail(QStringLiteral("finding the audio"), ret);
    d->streamIndex = ret;
    d->decoder.ctx = avcodec_alloc_context3(codec);
    ret = avcodec_parameters_to_context(d->decoder.ctx, d->format.ctx->streams[d->streamIndex]->codecpar);
    if (ret < 0)
        return d->fail(QStringLiteral("opening the decoder"), ret);
    ret = avcodec_open2(d->decoder.ctx, codec, nullptr);
    if (ret < 0)
        return d->fail(QStringLiteral("opening the decoder"), ret);

    AVChannelLayout mono{};
    av_channel_layout_default(&mono, 1);
    // Zeroed: the copy below frees what the destination holds first.
    AVChannelLayout inputLayout{};
    if (d->decoder.ctx->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
        av_channel_layout_default(&inputLayout, d->decoder.ctx->ch_layout.nb_channels);
    else
        av_channel_layout_copy(&inputLayout, &d->decoder.ctx->ch_layout);
    ret = swr_alloc_set_opts2(&d->resampler.ctx, &mono, AV_SAMPLE_FMT_FLT, outputRate, &inputLayout,
                              d->decoder.ctx->sample_fmt, d->decoder.ctx->sample_rate, 0, nullptr);
    av_channel_layout_uninit(&inputLayout);
    av_channel_layout_uninit(&mono);
    if (ret < 0)
        return d->fail(QStringLiteral("setting up the resampler"), ret);
    // Channels are averaged into the mono mix (the default mix adds correlated channels at
    // -3 dB each, so a loud stereo file would come out above full scale).
    ret = av_opt_set_double(d->resampler.ctx, "rematrix_maxval", 1.0, 0);
    if (ret < 0)
        return d->fail(QStringLiteral("setting up the resampler"), ret);
    ret = swr_init(d->resampler.ctx);
    if (ret < 0)
        return d->fail(QStringLiteral("setting up the resampler"), ret);
    return true;
}

int AudioFileReader::sourceRate() const
{
    return d->decoder.ctx ? d->decoder.ctx->sample_rate : 0;
}

bool AudioFileReader::read(std::vector<float> &out, std::size_t maxFrames)
{
    if (!d->decoder.ctx)
        return false;
    while (d->ready.size() < maxFrames && !d->decoderDone) {
        if (!d->step())
            return false;
    }
    if (d->ready.empty())
        return false;
    const std::size_t n = std::min(maxFrames, d->ready.size());
    out.insert(out.end(), d->ready.begin(), d->ready.begin() + std::ptrdiff_t(n));
    d->ready.erase(d->ready.begin(), d->ready.begin() + std::ptrdiff_t(n));
    return true;
}

bool AudioFileReader::atEnd() const
{
    return d->decoderDone && d->ready.empty();
}

QString AudioFileReader::errorString() const
{
    return d->error;
}

std::optional<std::vector<float>> AudioFileReader::readAll(const QString &path, int outputRate)
{
    AudioFileReader reader;
    if (!reader.open(path, outputRate))
        return std::nullopt;
    std::vector<float> samples;
    while (reader.read(samples, 1 << 16)) {}
    if (!reader.errorString().isEmpty())
        return std::nullopt;
    return samples;
}

// ---- Probe ----------------------------------------------------------------------------------

AudioFileProbe probeAudioFile(const QString &path)
{
    quietFFmpeg();
    AudioFileProbe probe;
    FormatInput format;
    if (!format.open(path, &probe.error))
        return probe;
    probe.readable = true;
    const int index = av_find_best_stream(format.ctx, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (index < 0)
        return probe;
    probe.hasAudio = true;
    const AVStream *stream = format.ctx->streams[index];
    if (format.ctx->duration != AV_NOPTS_VALUE && format.ctx->duration > 0) {
        probe.durationSeconds = double(format.ctx->duration) / AV_TIME_BASE;
        return probe;
    }
    // No stated duration: the end of the last packet of the audio stream.
    Packet packet;
    int64_t first = AV_NOPTS_VALUE;
    int64_t end = AV_NOPTS_VALUE;
    while (av_read_frame(format.ctx, packet.ptr) >= 0) {
        if (packet.ptr->stream_index == index && packet.ptr->pts != AV_NOPTS_VALUE) {
            if (first == AV_NOPTS_VALUE || packet.ptr->pts < first)
                first = packet.ptr->pts;
            end = std::max(end == AV_NOPTS_VALUE ? packet.ptr->pts : end, packet.ptr->pts + packet.ptr->duration);
        }
        av_packet_unref(packet.ptr);
    }
    if (first != AV_NOPTS_VALUE && end > first)
        probe.durationSeconds = double(end - first) * av_q2d(stream->time_base);
    return probe;
}

} // namespace tovra
