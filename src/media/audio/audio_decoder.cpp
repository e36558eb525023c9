/*
 * Turns a recording held in memory into 16-bit stereo samples at the playback rate. `open` builds
 * a chain inside `State`: the bytes, a custom I/O context over them, the demuxer, the codec and
 * the resampler. `read` then pulls through that chain by way of `fill` and `convert`, with
 * `pending` holding whatever was converted but not yet asked for. `seek` empties the whole chain,
 * and `position` counts the frames given since then. Calls to the libraries go through the
 * function table that `av()` loads, so `open` checks its error before touching anything else.
 */
#include "src/media/audio/audio_decoder.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>

#include <dlfcn.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace halvoren::media {

namespace {

// The libav* libraries are loaded when the first recording is opened, not
// with the program: with the seventy-odd codec libraries they bring, their
// loading and relocation were a fifth of the time to the window's first
// frame, and their pages a part of its idle memory. The same libraries the
// headers are of, by the major versions the headers give.
#define HALVOREN_AV_FUNCTIONS(X)                                                                                     \
  X(av_strerror) X(av_strdup) X(av_malloc) X(av_free) X(av_freep) X(av_log_set_level) X(av_frame_alloc)              \
  X(av_frame_free) X(av_frame_unref) X(av_channel_layout_default) X(av_rescale_q) X(avcodec_send_packet)            \
  X(avcodec_receive_frame) X(avcodec_parameters_to_context) X(avcodec_open2) X(avcodec_free_context)                \
  X(avcodec_flush_buffers) X(avcodec_alloc_context3) X(av_packet_alloc) X(av_packet_free) X(av_packet_unref)        \
  X(avformat_open_input) X(avformat_find_stream_info) X(avformat_close_input) X(avformat_alloc_context)             \
  X(avio_alloc_context) X(avio_context_free) X(av_find_best_stream) X(av_seek_frame) X(av_read_frame) X(swr_init)   \
  X(swr_get_out_samples) X(swr_free) X(swr_convert) X(swr_alloc_set_opts2)

// The member types come from the headers' own prototypes. `decltype` does not evaluate its
// operand, so naming a function here creates no link-time need for the library.
struct AvLibraries {
#define HALVOREN_AV_MEMBER(name) decltype(&::name) name = nullptr;
  HALVOREN_AV_FUNCTIONS(HALVOREN_AV_MEMBER)
#undef HALVOREN_AV_MEMBER
  std::string error;  // why they could not be loaded (empty when they were)
};

// Loads the table on the first call; a static local is initialised once even when several threads
// arrive together. On failure `error` is set and some or all pointers stay null, so a caller must
// look at `error` before calling through the table.
const AvLibraries& av() {
  static const AvLibraries libs = [] {
    AvLibraries l;
    // Loaded for the rest of the process (never closed): a decoder's
    // functions stay valid wherever it is freed.
    std::vector<void*> handles;
    // libavutil comes first because the other three depend on it, and libavformat last because it
    // depends on libavcodec.
    for (const std::string name :
         {std::string("libavutil.so.") + AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR),
          std::string("libswresample.so.") + AV_STRINGIFY(LIBSWRESAMPLE_VERSION_MAJOR),
          std::string("libavcodec.so.") + AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR),
          std::string("libavformat.so.") + AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR)}) {
      // RTLD_NOW makes an unresolved symbol fail here, where it can be reported, and not in the
      // middle of decoding.
      void* h = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (!h) {
        const char* why = ::dlerror();
        l.error = "the audio libraries could not be loaded: " + std::string(why ? why : name);
        return l;
      }
      handles.push_back(h);
    }
    // One flat list of names covers four libraries, so each handle is tried in turn until one has
    // the symbol.
    auto find = [&](const char* symbol) -> void* {
      for (void* h : handles)
        if (void* f = ::dlsym(h, symbol)) return f;
      return nullptr;
    };
// Only the first missing name is kept as the error; the lookups after it still run but leave the
// text alone.
#define HALVOREN_AV_FIND(name)                                                              \
  l.name = reinterpret_cast<decltype(&::name)>(find(#name));                                \
  if (!l.name && l.error.empty()) l.error = "the audio libraries lack " + std::string(#name);
    HALVOREN_AV_FUNCTIONS(HALVOREN_AV_FIND)
#undef HALVOREN_AV_FIND
    if (l.error.empty()) l.av_log_set_level(AV_LOG_QUIET);  // its log lines say nothing the error texts do not
    return l;
  }();
  return libs;
}

std::string av_text(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av().av_strerror(err, buf, sizeof buf);
  return buf;
}

struct Memory {
  std::vector<std::uint8_t> bytes;
  std::int64_t pos = 0;
};
// Copies at most what is left. With 100,000 bytes and a 65,536-byte buffer, the calls return
// 65,536, then 34,464, then AVERROR_EOF. The end must be that code, since libavformat does not
// take 0 as the end of the data.
int mem_read(void* opaque, std::uint8_t* buf, int size) {
  auto* m = static_cast<Memory*>(opaque);
  const std::int64_t left = static_cast<std::int64_t>(m->bytes.size()) - m->pos;
  if (left <= 0) return AVERROR_EOF;
  const int n = static_cast<int>(std::min<std::int64_t>(size, left));
  std::memcpy(buf, m->bytes.data() + m->pos, static_cast<std::size_t>(n));
  m->pos += n;
  return n;
}
std::int64_t mem_seek(void* opaque, std::int64_t offset, int whence) {
  auto* m = static_cast<Memory*>(opaque);
  const auto size = static_cast<std::int64_t>(m->bytes.size());
  // A size query, not a move: `pos` must stay where it is.
  if (whence & AVSEEK_SIZE) return size;
  std::int64_t base = 0;
  // AVSEEK_FORCE is only a hint that may be or-ed into `whence`, so it is masked off before the
  // comparison.
  switch (whence & ~AVSEEK_FORCE) {
    case SEEK_SET: base = 0; break;
    case SEEK_CUR: base = m->pos; break;
    case SEEK_END: base = size; break;
    default: return -1;
  }
  const std::int64_t to = base + offset;
  // A target equal to `size` is allowed, and the next read then reports the end. A refused seek
  // leaves `pos` unchanged.
  if (to < 0 || to > size) return -1;
  m->pos = to;
  return to;
}

}  // namespace

// Owns everything the libraries allocate for one recording. `io` keeps a pointer to `mem`, so a
// State must stay at one address; it lives behind a unique_ptr, and moving that pointer does not
// move the object.
struct AudioDecoder::State {
  Memory mem;
  AVIOContext* io = nullptr;
  AVFormatContext* fmt = nullptr;
  AVCodecContext* codec = nullptr;
  SwrContext* swr = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  int stream = -1;
  // `drained` means the codec has been told no more packets follow; `ended` means `fill` has
  // nothing more to give until a seek clears both.
  bool drained = false, ended = false;
  std::vector<std::int16_t> pending;  // converted samples not yet handed out
  std::chrono::nanoseconds base{0};
  std::uint64_t frames_out = 0;

  ~State() {
    av().av_frame_free(&frame);
    av().av_packet_free(&packet);
    av().swr_free(&swr);
    av().avcodec_free_context(&codec);
    av().avformat_close_input(&fmt);
    // With custom I/O, closing the input leaves the I/O context to its owner, so it is freed here,
    // after the demuxer that used it. The buffer is taken from `io` because libavformat may have
    // replaced the one given in `open`.
    if (io) {
      av().av_freep(&io->buffer);
      av().avio_context_free(&io);
    }
  }

  // Appends the resampled form of `f` to `pending`; null flushes the resampler's tail. `pending`
  // grows by the upper bound first and is then cut to what was written: a bound of 1,100 frames
  // with 1,058 produced means 2,200 added values, trimmed to 2,116. A negative result counts as
  // none.
  void convert(const AVFrame* f) {
    const int out_max = av().swr_get_out_samples(swr, f ? f->nb_samples : 0);
    if (out_max <= 0) return;
    const std::size_t at = pending.size();
    pending.resize(at + static_cast<std::size_t>(out_max) * kPlaybackChannels);
    // Taken after the resize, which may move the storage.
    std::uint8_t* out = reinterpret_cast<std::uint8_t*>(pending.data() + at);
    const int n = av().swr_convert(swr, &out, out_max, f ? const_cast<const std::uint8_t**>(f->extended_data) : nullptr,
                              f ? f->nb_samples : 0);
    pending.resize(at + static_cast<std::size_t>(std::max(n, 0)) * kPlaybackChannels);
  }

  // Decodes until some samples are pending or the stream ends.
  void fill() {
    while (pending.empty() && !ended) {
      // Frames are asked for before packets are sent, because one packet can yield several frames
      // and the codec may refuse input until they are collected.
      int r = av().avcodec_receive_frame(codec, frame);
      if (r == 0) {
        convert(frame);
        av().av_frame_unref(frame);
        continue;
      }
      if (r == AVERROR_EOF) {
        convert(nullptr);  // what the resampler holds back
        ended = true;
        break;
      }
      if (r != AVERROR(EAGAIN)) {
        ended = true;
        break;
      }
      // The codec wants input after the final flush, when there is none left; without this the
      // loop would not finish.
      if (drained) {
        ended = true;
        break;
      }
      r = av().av_read_frame(fmt, packet);
      if (r < 0) {
        // A null packet starts the flush, so frames the codec still holds come out in the next
        // rounds. A read error is treated like the end of the data.
        av().avcodec_send_packet(codec, nullptr);
        drained = true;
        continue;
      }
      if (packet->stream_index == stream) av().avcodec_send_packet(codec, packet);
      av().av_packet_unref(packet);
    }
  }
};

AudioDecoder::AudioDecoder(std::unique_ptr<State> s) : s_(std::move(s)) {}
// Defined here because the unique_ptr needs the complete State to delete it.
AudioDecoder::~AudioDecoder() = default;

std::expected<std::unique_ptr<AudioDecoder>, std::string> AudioDecoder::open(std::vector<std::uint8_t> bytes) {
  if (!av().error.empty()) return std::unexpected(av().error);
  auto s = std::make_unique<State>();
  s->mem.bytes = std::move(bytes);
  constexpr int kBuf = 64 * 1024;
  auto* buf = static_cast<std::uint8_t*>(av().av_malloc(kBuf));
  if (!buf) return std::unexpected(std::string("out of memory"));
  // Until this succeeds `buf` belongs to this function, hence the explicit free below. Afterwards
  // the State's destructor frees it, as it does everything else on the later early returns.
  s->io = av().avio_alloc_context(buf, kBuf, 0, &s->mem, mem_read, nullptr, mem_seek);
  if (!s->io) {
    av().av_free(buf);
    return std::unexpected(std::string("out of memory"));
  }
  s->fmt = av().avformat_alloc_context();
  if (!s->fmt) return std::unexpected(std::string("out of memory"));
  s->fmt->pb = s->io;
  s->fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
  // Only the playable containers; anything else is the converter's.
  s->fmt->format_whitelist = av().av_strdup("wav,mp3,ogg,flac");
  s->fmt->protocol_whitelist = av().av_strdup("none");
  AVFormatContext* fmt = s->fmt;
  if (int r = av().avformat_open_input(&fmt, nullptr, nullptr, nullptr); r < 0) {
    s->fmt = nullptr;  // freed by the failed open
    return std::unexpected("not a playable recording: " + av_text(r));
  }
  if (int r = av().avformat_find_stream_info(s->fmt, nullptr); r < 0) return std::unexpected(av_text(r));
  const AVCodec* codec = nullptr;
  s->stream = av().av_find_best_stream(s->fmt, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
  if (s->stream < 0 || !codec) return std::unexpected(std::string("no audio stream"));
  s->codec = av().avcodec_alloc_context3(codec);
  if (!s->codec) return std::unexpected(std::string("out of memory"));
  av().avcodec_parameters_to_context(s->codec, s->fmt->streams[s->stream]->codecpar);
  if (int r = av().avcodec_open2(s->codec, codec, nullptr); r < 0) return std::unexpected(av_text(r));
  AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
  AVChannelLayout in = s->codec->ch_layout;
  // A source without a usable channel order gets the default layout for its count, so two channels
  // become stereo; a count of zero is taken as one.
  if (in.nb_channels <= 0 || in.order == AV_CHANNEL_ORDER_UNSPEC) av().av_channel_layout_default(&in, std::max(1, in.nb_channels));
  if (av().swr_alloc_set_opts2(&s->swr, &stereo, AV_SAMPLE_FMT_S16, kPlaybackRate, &in, s->codec->sample_fmt,
                          s->codec->sample_rate, 0, nullptr) < 0 ||
      av().swr_init(s->swr) < 0)
    return std::unexpected(std::string("cannot convert the recording's samples"));
  s->packet = av().av_packet_alloc();
  s->frame = av().av_frame_alloc();
  if (!s->packet || !s->frame) return std::unexpected(std::string("out of memory"));
  return std::unique_ptr<AudioDecoder>(new AudioDecoder(std::move(s)));
}

std::size_t AudioDecoder::read(std::vector<std::int16_t>& out, std::size_t max_frames) {
  std::size_t given = 0;
  // Several fills may be needed for one request. For 11,025 frames arriving 1,058 at a time, ten
  // rounds give 10,580, the eleventh hands out 445, and 613 stay in `pending` for the next call.
  while (given < max_frames) {
    s_->fill();
    if (s_->pending.empty()) break;
    const std::size_t frames = std::min(max_frames - given, s_->pending.size() / kPlaybackChannels);
    out.insert(out.end(), s_->pending.begin(), s_->pending.begin() + static_cast<std::ptrdiff_t>(frames * kPlaybackChannels));
    s_->pending.erase(s_->pending.begin(), s_->pending.begin() + static_cast<std::ptrdiff_t>(frames * kPlaybackChannels));
    given += frames;
  }
  s_->frames_out += given;
  return given;
}

bool AudioDecoder::seek(std::chrono::nanoseconds at) {
  // Nanoseconds go to microseconds and then to the stream's own unit: 1.5 s in a 1/44100 time base
  // is 66,150.
  const std::int64_t ts = av().av_rescale_q(at.count() / 1000, AVRational{1, 1000000}, s_->fmt->streams[s_->stream]->time_base);
  if (av().av_seek_frame(s_->fmt, s_->stream, ts, AVSEEK_FLAG_BACKWARD) < 0) return false;
  // Reached only once the demuxer has moved, so a refused seek leaves playback as it was. The
  // codec, the resampler and `pending` each hold sound from the old place, and the flush also lets
  // a drained codec accept packets again.
  av().avcodec_flush_buffers(s_->codec);
  av().swr_init(s_->swr);
  s_->pending.clear();
  s_->drained = s_->ended = false;
  s_->base = at;
  s_->frames_out = 0;
  return true;
}

std::optional<std::chrono::nanoseconds> AudioDecoder::duration() const {
  const AVStream* st = s_->fmt->streams[s_->stream];
  // The chosen stream's own length is preferred. The container's, used otherwise, is in
  // microseconds, hence the factor of 1000.
  if (st->duration != AV_NOPTS_VALUE && st->duration > 0)
    return std::chrono::nanoseconds(av().av_rescale_q(st->duration, st->time_base, AVRational{1, 1000000000}));
  if (s_->fmt->duration != AV_NOPTS_VALUE && s_->fmt->duration > 0)
    return std::chrono::nanoseconds(s_->fmt->duration * 1000);
  return std::nullopt;
}

std::chrono::nanoseconds AudioDecoder::position() const {
  // Multiplying before dividing keeps the fraction of a second: 66,150 frames after a seek to 10 s
  // give 11.5 s.
  return s_->base + std::chrono::nanoseconds(static_cast<std::int64_t>(s_->frames_out * 1000000000ull / kPlaybackRate));
}

std::string AudioDecoder::format_name() const { return s_->fmt->iformat ? s_->fmt->iformat->name : ""; }

}  // namespace halvoren::media
