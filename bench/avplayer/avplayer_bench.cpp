// A 5 s 1080p H.264 + AAC movie played through the video player's entries
// (sync mode None, video and audio enabled, every frame of both taken)
// against a plain libavformat + libavcodec loop over the same file that
// converts each picture to NV12 with sws_scale and each audio frame to s16,
// as the player does (goal: at least 0.9 of the direct loop's frame rate).
// Both are timed from their codecs' opening to the last frame.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "bench_report.h"
#include "core/libraries/avplayer/avplayer.h"

namespace {

using namespace Libraries::AvPlayer;
using Clock = std::chrono::steady_clock;

// A round lasts about a third of a second, and on a loaded machine either
// side's rounds range over twice that: the player's decoder thread loses its
// processor to others whenever the game's poll wakes beside it. Three rounds
// often left a loaded round as one side's best; nine reach both floors.
constexpr int kRounds = 9;

struct Counts {
    u64 video = 0;
    u64 audio = 0;
    double seconds = 0;
};

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "avplayer_bench: %s\n", what);
    std::exit(1);
}

// The game's side: the movie in memory, plain aligned allocations, and the
// ready event.
struct Game {
    std::vector<u8> file;
    std::atomic<bool> ready{false};

    static void* Allocate(void*, u32 alignment, u32 size) {
        return std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
    }
    static void Deallocate(void*, void* memory) {
        std::free(memory);
    }
    static s32 Open(void*, const char*) {
        return 3;
    }
    static s32 Close(void*) {
        return 0;
    }
    static s32 Read(void* object, u8* buffer, u64 position, u32 length) {
        const auto& file = static_cast<Game*>(object)->file;
        if (position >= file.size()) {
            return 0;
        }
        const u64 count = std::min<u64>(length, file.size() - position);
        std::memcpy(buffer, file.data() + position, count);
        return static_cast<s32>(count);
    }
    static u64 Size(void* object) {
        return static_cast<Game*>(object)->file.size();
    }
    static void Event(void* object, AvPlayerEvents id, s32, void*) {
        if (id == AvPlayerEvents::StateReady) {
            static_cast<Game*>(object)->ready = true;
        }
    }
};

Counts PlayThroughPlayer(const std::vector<u8>& movie) {
    Game game;
    game.file = movie;
    AvPlayerInitData data{};
    data.memory_replacement = {&game, &Game::Allocate, &Game::Deallocate, &Game::Allocate,
                               &Game::Deallocate};
    data.file_replacement = {&game, &Game::Open, &Game::Close, &Game::Read, &Game::Size};
    data.event_replacement = {&game, &Game::Event};
    data.num_output_video_framebuffers = 4;
    AvPlayerHandle player = sceAvPlayerInit(&data);
    if (!player || sceAvPlayerSetAvSyncMode(player, AvPlayerAvSyncMode::None) != 0 ||
        sceAvPlayerAddSource(player, "/movie.mp4") != 0) {
        Fail("the player refused the movie");
    }
    while (!game.ready) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (sceAvPlayerEnableStream(player, 0) != 0 || sceAvPlayerEnableStream(player, 1) != 0) {
        Fail("the movie lacks its video or audio stream");
    }
    Counts counts;
    const auto start = Clock::now();
    if (sceAvPlayerStart(player) != 0) {
        Fail("the player did not start");
    }
    while (true) {
        AvPlayerFrameInfoEx video{};
        AvPlayerFrameInfo audio{};
        const bool got_video = sceAvPlayerGetVideoDataEx(player, &video);
        const bool got_audio = sceAvPlayerGetAudioData(player, &audio);
        counts.video += got_video;
        counts.audio += got_audio;
        if (!sceAvPlayerIsActive(player)) {
            break;
        }
        // Every millisecond still takes each picture long before the decoder
        // runs out of buffers (three pictures ahead, over 7 ms here), while
        // a tighter poll spends CPU that the decoder thread, in the same
        // scheduling group, then lacks on a loaded machine.
        if (!got_video && !got_audio) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    counts.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    sceAvPlayerClose(player);
    return counts;
}

AVCodecContext* OpenDecoder(const AVStream& stream) {
    const AVCodec* decoder = avcodec_find_decoder(stream.codecpar->codec_id);
    AVCodecContext* context = decoder ? avcodec_alloc_context3(decoder) : nullptr;
    if (!context || avcodec_parameters_to_context(context, stream.codecpar) < 0) {
        Fail("no decoder");
    }
    context->pkt_timebase = stream.time_base;
    if (avcodec_open2(context, decoder, nullptr) < 0) {
        Fail("the decoder did not open");
    }
    return context;
}

// Decodes with libav directly: every picture to NV12, every audio frame to s16.
Counts DecodeDirectly(const char* path) {
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, path, nullptr, nullptr) < 0 ||
        avformat_find_stream_info(format, nullptr) < 0) {
        Fail("libavformat refused the movie");
    }
    const int video_index = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    const int audio_index = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (video_index < 0 || audio_index < 0) {
        Fail("the movie lacks its video or audio stream");
    }
    Counts counts;
    const auto start = Clock::now();
    AVCodecContext* video = OpenDecoder(*format->streams[video_index]);
    AVCodecContext* audio = OpenDecoder(*format->streams[audio_index]);
    SwsContext* scaler = nullptr;
    SwrContext* resampler = nullptr;
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    AVFrame* nv12 = av_frame_alloc();
    AVFrame* s16 = av_frame_alloc();

    auto receive = [&](AVCodecContext* codec) {
        while (avcodec_receive_frame(codec, frame) >= 0) {
            if (codec == video) {
                if (!nv12->data[0]) {
                    nv12->format = AV_PIX_FMT_NV12;
                    nv12->width = frame->width;
                    nv12->height = frame->height;
                    if (av_frame_get_buffer(nv12, 0) < 0) {
                        Fail("no NV12 frame");
                    }
                }
                scaler = sws_getCachedContext(scaler, frame->width, frame->height,
                                              static_cast<AVPixelFormat>(frame->format),
                                              frame->width, frame->height, AV_PIX_FMT_NV12,
                                              SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
                sws_scale(scaler, frame->data, frame->linesize, 0, frame->height, nv12->data,
                          nv12->linesize);
                ++counts.video;
            } else {
                if (!resampler &&
                    (swr_alloc_set_opts2(&resampler, &frame->ch_layout, AV_SAMPLE_FMT_S16,
                                         frame->sample_rate, &frame->ch_layout,
                                         static_cast<AVSampleFormat>(frame->format),
                                         frame->sample_rate, 0, nullptr) < 0 ||
                     swr_init(resampler) < 0)) {
                    Fail("no audio conversion");
                }
                av_frame_unref(s16);
                s16->format = AV_SAMPLE_FMT_S16;
                s16->sample_rate = frame->sample_rate;
                av_channel_layout_copy(&s16->ch_layout, &frame->ch_layout);
                swr_convert_frame(resampler, s16, frame);
                ++counts.audio;
            }
            av_frame_unref(frame);
        }
    };
    while (av_read_frame(format, packet) >= 0) {
        AVCodecContext* codec = packet->stream_index == video_index   ? video
                                : packet->stream_index == audio_index ? audio
                                                                      : nullptr;
        if (codec && avcodec_send_packet(codec, packet) >= 0) {
            receive(codec);
        }
        av_packet_unref(packet);
    }
    for (AVCodecContext* codec : {video, audio}) {
        avcodec_send_packet(codec, nullptr);
        receive(codec);
    }
    counts.seconds = std::chrono::duration<double>(Clock::now() - start).count();

    av_frame_free(&s16);
    av_frame_free(&nv12);
    av_frame_free(&frame);
    av_packet_free(&packet);
    swr_free(&resampler);
    sws_freeContext(scaler);
    avcodec_free_context(&audio);
    avcodec_free_context(&video);
    avformat_close_input(&format);
    return counts;
}

} // namespace

int main() {
    std::ifstream in(AVPLAYER_BENCH_MOVIE, std::ios::binary);
    const std::vector<u8> movie{std::istreambuf_iterator<char>(in),
                                std::istreambuf_iterator<char>()};
    if (movie.empty()) {
        Fail("no movie at " AVPLAYER_BENCH_MOVIE);
    }
    // Alternate the two so both see the same machine load; keep each one's best.
    Counts player, direct;
    player.seconds = direct.seconds = 1e9;
    for (int round = 0; round < kRounds; ++round) {
        const Counts played = PlayThroughPlayer(movie);
        const Counts decoded = DecodeDirectly(AVPLAYER_BENCH_MOVIE);
        if (played.video != decoded.video || played.audio != decoded.audio) {
            std::fprintf(stderr, "player: %llu pictures, %llu audio frames; direct: %llu, %llu\n",
                         static_cast<unsigned long long>(played.video),
                         static_cast<unsigned long long>(played.audio),
                         static_cast<unsigned long long>(decoded.video),
                         static_cast<unsigned long long>(decoded.audio));
            Fail("the player and the direct loop disagree on the frames");
        }
        player = played.seconds < player.seconds ? played : player;
        direct = decoded.seconds < direct.seconds ? decoded : direct;
    }
    const double player_fps = static_cast<double>(player.video) / player.seconds;
    const double direct_fps = static_cast<double>(direct.video) / direct.seconds;
    std::printf("player: %.1f pictures/s; direct libav loop: %.1f pictures/s (%llu pictures, "
                "%llu audio frames)\n",
                player_fps, direct_fps, static_cast<unsigned long long>(player.video),
                static_cast<unsigned long long>(player.audio));
    BenchReport::PrintLastLine("1080p playback against the direct libav loop",
                               player_fps / direct_fps, "at least 0.9");
    return 0;
}
