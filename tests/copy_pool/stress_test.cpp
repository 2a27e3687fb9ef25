// Eight producers queue copies with AfterCopies checkpoints between rounds;
// every checkpoint must see all of its thread's earlier copies done. Also
// run under ThreadSanitizer, which checks the hand-over of the copied bytes.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "zov_copy.h"

namespace {

constexpr int kThreads = 8;
constexpr int kRounds = 40;
constexpr int kItemsPerRound = 300; // more than one batch per round

TEST(CopyPoolStressTest, CheckpointsSeeEveryEarlierCopy) {
    std::vector<std::vector<u8>> copies(kThreads, std::vector<u8>(kRounds * kItemsPerRound));
    std::vector<u8> sources(kRounds * kItemsPerRound, 1);
    std::atomic<int> failures{0};
    std::atomic<int> checkpoints{0};
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; t++) {
        producers.emplace_back([&, t] {
            int last_round_seen = -1;
            for (int round = 0; round < kRounds; round++) {
                for (int i = 0; i < kItemsPerRound; i++) {
                    const u64 index = static_cast<u64>(round * kItemsPerRound + i);
                    ZovCopy::Item item{};
                    item.run = [](const ZovCopy::Item& self) {
                        *reinterpret_cast<u8*>(self.destination) =
                            *reinterpret_cast<const u8*>(self.source);
                    };
                    item.source = reinterpret_cast<u64>(&sources[index]);
                    item.destination = reinterpret_cast<u64>(&copies[t][index]);
                    item.size = 1 + index % 4096;
                    ZovCopy::QueueCopy(item);
                }
                ZovCopy::AfterCopies([&, t, round] {
                    for (int i = 0; i < (round + 1) * kItemsPerRound; i++) {
                        if (copies[t][i] != 1) {
                            failures++;
                            break;
                        }
                    }
                    // This thread's checkpoints run in its call order.
                    if (last_round_seen != round - 1) {
                        failures++;
                    }
                    last_round_seen = round;
                    checkpoints++;
                });
            }
            ZovCopy::WaitAsync();
        });
    }
    for (std::thread& producer : producers) {
        producer.join();
    }
    ZovCopy::WaitAsync();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(checkpoints.load(), kThreads * kRounds);
}

} // namespace
