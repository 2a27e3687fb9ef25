/*
 * Checks the parts the player is built from, each without a player: the source type read from a
 * path, the packet queue, the kernel thread holder, the copy of an NV12 picture into a padded
 * buffer, and the time of a frame. The tests are independent, except that the thread test reads a
 * shared record of attached threads under its mutex. Picture fills each row with its own number,
 * so the copy test can tell from single bytes which source row landed where.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

extern "C" {
#include <libavutil/frame.h>
}

#include "core/libraries/avplayer/avplayer_common.h"
#include "core/libraries/avplayer/avplayer_source.h"
#include "core/libraries/kernel/threads.h"
#include "core/libraries/videodec/video_utils.h"
#include "runtime_services.h"

namespace {

using namespace Libraries::AvPlayer;
using Libraries::Kernel::Thread;

TEST(AvPlayerSourceType, Table) {
    const struct {
        const char* path;
        AvPlayerSourceType type;
    } cases[] = {
        {"", AvPlayerSourceType::Unknown},
        {"/app0/movie.mp4", AvPlayerSourceType::FileMp4},
        {"/app0/MOVIE.MP4", AvPlayerSourceType::FileMp4},
        {"a.M4v", AvPlayerSourceType::FileMp4},
        {"a.m3d", AvPlayerSourceType::FileMp4},
        {"a.mov", AvPlayerSourceType::FileMp4},
        {"a.mp4x", AvPlayerSourceType::Unknown},
        {"a.mp", AvPlayerSourceType::Unknown},
        {"a.m3u8", AvPlayerSourceType::Hls},
        {"a.M3U8", AvPlayerSourceType::Hls},
        {"http://host/list.m3u8?x=1.mp4", AvPlayerSourceType::Hls},
        {"http://host/list.mp4#frag.m3u8", AvPlayerSourceType::FileMp4},
        {"local/list.m3u8?x=1", AvPlayerSourceType::Unknown},
        {"http://x?y", AvPlayerSourceType::Unknown},
        {"?://", AvPlayerSourceType::Unknown},
        {"/app0/dir.mp4/file", AvPlayerSourceType::FileMp4},
        {"/app0/noextension", AvPlayerSourceType::Unknown},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GetSourceType(c.path), c.type) << c.path;
    }
    EXPECT_TRUE(iequals("AbC", "aBc"));
    EXPECT_FALSE(iequals("abc", "abcd"));
}

TEST(AvPlayerQueue, FifoWithoutBound) {
    AvPlayerQueue<int> queue;
    // Pop does not wait: an empty queue gives an empty optional.
    EXPECT_FALSE(queue.Pop());
    EXPECT_EQ(queue.Size(), 0u);
    for (int i = 0; i < 1000; ++i) {
        queue.Push(i);
    }
    int front = -1;
    // Front only shows the oldest element to the callable. The Pop after it therefore still
    // returns 0, and 999 remain.
    EXPECT_TRUE(queue.Front([&](int value) { front = value; }));
    EXPECT_EQ(front, 0);
    EXPECT_EQ(queue.Pop(), 0);
    EXPECT_EQ(queue.Size(), 999u);
    queue.Clear();
    EXPECT_FALSE(queue.Pop());
}

TEST(AvPlayerQueue, ProducersAndConsumers) {
    AvPlayerQueue<int> queue;
    std::atomic<long> sum{0};
    std::atomic<int> taken{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&] {
            for (int i = 1; i <= 5000; ++i) queue.Push(i);
        });
        threads.emplace_back([&] {
            // Both consumers share one count and spin until all 10000 values are taken. Pop must
            // not block, or the slower one would never see the end.
            while (taken < 10000) {
                if (auto value = queue.Pop()) {
                    sum += *value;
                    ++taken;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // Two producers each push 1 to 5000, so the sum is 25005000; a value taken twice in place of
    // another would change it.
    EXPECT_EQ(sum, 2L * 5000 * 5001 / 2);
}

TEST(KernelThread, AttachesBeforeBodyAndRunReplaces) {
    Thread holder;
    std::atomic<bool> attached_first{false};
    std::atomic<bool> first_stopped{false};
    holder.Run([&](std::stop_token stop) {
        {
            auto& services = AvPlayerTest::Recorded();
            std::scoped_lock lock{services.mutex};
            // Looked up at the very start of the body, so the entry must already be there.
            // Matching the thread's own id ignores entries left by other threads.
            for (auto& [id, name] : services.attached) {
                if (id == std::this_thread::get_id() && name == "zov:hle") {
                    attached_first = true;
                }
            }
        }
        while (!stop.stop_requested()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        first_stopped = true;
    });
    std::atomic<bool> second_ran{false};
    holder.Run([&](std::stop_token) { second_ran = true; });
    // Run stopped and joined the first thread before starting the second.
    EXPECT_TRUE(first_stopped);
    holder.Join();
    EXPECT_TRUE(second_ran);
    EXPECT_TRUE(attached_first);
    holder.Stop(); // empty: nothing to do
}

TEST(KernelThread, SelfStopDetaches) {
    auto holder = std::make_unique<Thread>();
    std::atomic<bool> done{false};
    holder->Run([&](std::stop_token stop) {
        // A thread cannot join itself, so Stop has to request the stop and detach.
        holder->Stop();
        EXPECT_TRUE(stop.stop_requested());
        done = true;
    });
    // The body uses holder and done by reference, so the test must not leave before it has
    // finished with them.
    while (!done) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The thread detached itself: the holder is empty and its destruction
    // joins nothing.
    EXPECT_FALSE(holder->Take().joinable());
}

// A synthetic NV12 picture whose rows hold their own number.
struct Picture {
    AVFrame* frame = av_frame_alloc();
    Picture(int width, int height) {
        frame->format = 23; // AV_PIX_FMT_NV12
        frame->width = width;
        frame->height = height;
        EXPECT_EQ(av_frame_get_buffer(frame, 0), 0);
        for (int row = 0; row < height; ++row) {
            // FFmpeg may pad its rows, so each one is found by linesize, not by width.
            std::memset(frame->data[0] + row * frame->linesize[0], row & 0xFF, width);
        }
        for (int row = 0; row < height / 2; ++row) {
            // Chroma has half the rows, each with width bytes of interleaved U and V. The high bit
            // marks it: row 5 holds 0x85.
            std::memset(frame->data[1] + row * frame->linesize[1], 0x80 | (row & 0x7F), width);
        }
    }
    ~Picture() {
        av_frame_free(&frame);
    }
};

TEST(CopyNV12Data, PadsRowsAndKeepsBytesPastTheWidth) {
    const struct {
        // 1000x562 needs padding both ways, to 1024x576; 128x72 only extra rows, to 80; 64x17 has
        // an odd height and grows to 32 rows.
        int width, height;
    } cases[] = {{1000, 562}, {128, 72}, {64, 17}};
    for (const auto& c : cases) {
        Picture picture(c.width, c.height);
        const u64 pitch = AlignUp(c.width, 64);
        const u64 rows = AlignUp(c.height, 16);
        const u64 size = Libraries::Videodec::NV12BufferSize(c.width, c.height);
        ASSERT_EQ(size, pitch * rows * 3 / 2);
        std::vector<u8> buffer(size, 0xA5);
        ASSERT_TRUE(Libraries::Videodec::CopyNV12Data(buffer.data(), size, *picture.frame));
        for (u64 row = 0; row < rows; ++row) {
            // Rows below the picture repeat its last row: for height 562, rows 562 to 575 hold 561
            // & 0xFF, which is 0x31.
            const u8 expected = static_cast<u8>(std::min<u64>(row, c.height - 1));
            EXPECT_EQ(buffer[row * pitch], expected) << row;
            EXPECT_EQ(buffer[row * pitch + c.width - 1], expected) << row;
            if (pitch > static_cast<u64>(c.width)) {
                EXPECT_EQ(buffer[row * pitch + c.width], 0xA5) << row;
            }
        }
        const u8* chroma = buffer.data() + pitch * rows;
        for (u64 row = 0; row < rows / 2; ++row) {
            // Height 17 has 8 chroma rows but room for 16, so rows 8 to 15 repeat row 7 and hold
            // 0x87.
            const u64 source = std::min<u64>(row, c.height / 2 - 1);
            EXPECT_EQ(chroma[row * pitch], 0x80 | (source & 0x7F)) << row;
        }
        // One byte short: refused, nothing written.
        std::vector<u8> small(size - 1, 0xA5);
        EXPECT_FALSE(Libraries::Videodec::CopyNV12Data(small.data(), small.size(), *picture.frame));
        EXPECT_EQ(small[0], 0xA5);
    }
}

TEST(FrameTimestamp, FallsBackToPtsThenDts) {
    AVFrame* frame = av_frame_alloc();
    frame->best_effort_timestamp = AV_NOPTS_VALUE;
    frame->pts = AV_NOPTS_VALUE;
    frame->pkt_dts = 90000;
    EXPECT_EQ(FrameTimestampMillis(*frame, AVRational{1, 90000}), 1000u);
    frame->pts = 45000;
    // With both set, pts wins over dts: 45000 ticks of 1/90000 second are 500 ms.
    EXPECT_EQ(FrameTimestampMillis(*frame, AVRational{1, 90000}), 500u);
    // A zero denominator gives 0 instead of a division by zero.
    EXPECT_EQ(FrameTimestampMillis(*frame, AVRational{1, 0}), 0u);
    // The best-effort time is set now and outranks pts, and a negative time is clamped to 0 before
    // it becomes unsigned.
    frame->best_effort_timestamp = -5;
    EXPECT_EQ(FrameTimestampMillis(*frame, AVRational{1, 90000}), 0u);
    av_frame_free(&frame);
}

} // namespace
