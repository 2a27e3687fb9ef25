/*
 * Exercises the trophy and PlayGo services against a temporary user folder. Each test prepares
 * files in the parent process, runs the service calls in a child whose file service points at that
 * folder, and compares the one string the child returns. What one child unlocked reaches the next
 * only through the trophy file, so persistence and in-memory state can be told apart.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "child_process.h"
#include "runtime_file.h"
#include "services_call.h"

namespace {

using ServicesTest::Service;
using TestSupport::RunInChild;

// A user folder of its own for each test, with the trophy file's text.
class ServicesTrophyTest : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so the pattern has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/zov_trophy_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        user = pattern;
        std::filesystem::create_directories(user + "/app0");
    }
    void TearDown() override {
        std::filesystem::remove_all(user);
    }
    // Runs body in a child whose file service points at the folder.
    std::string InChild(const std::function<std::string()>& body) {
        // The file service is configured before body runs and only inside the child, so the parent
        // keeps its own configuration. The lambdas capture by reference, which holds because
        // RunInChild hands back the result before this function returns.
        return RunInChild({}, [&] {
            runtime_file_configure((user + "/app0").c_str(), user.c_str());
            return body();
        });
    }
    // Gives an empty string when the file cannot be opened.
    std::string TrophyFile() const {
        std::ifstream in(user + "/trophies.txt");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    void WriteTrophyFile(const std::string& text) const {
        // The temporary stream replaces old content and closes at the end of the statement, so the
        // text is on disk before a child starts.
        std::ofstream(user + "/trophies.txt") << text;
    }

    std::string user;
};

using Unlock = int32_t(int32_t, int32_t, int32_t, int32_t*);

// The ids of the file's lines, in order.
std::string LineIds(const std::string& text) {
    std::istringstream lines(text);
    std::string line, ids;
    while (std::getline(lines, line)) {
        // A line without a space is taken whole, since find then returns npos. "34 1700000000 a"
        // and "35" on two lines give "34,35,".
        ids += line.substr(0, line.find(' ')) + ",";
    }
    return ids;
}

// The file starts with trophies 1 to 32, so 33 is the one that completes the set. Unlocking 34, 35
// and 39 first shows that later ids do not count towards the platinum trophy, whose id is 0.
TEST_F(ServicesTrophyTest, PlatinumFollowsTrophiesOneToThirtyThree) {
    std::string lines;
    for (int id = 1; id <= 32; id++) {
        lines += std::to_string(id) + " 1700000000 Trophy " + std::to_string(id) + "\n";
    }
    WriteTrophyFile(lines);
    const std::string out = InChild([] {
        auto unlock = Service<Unlock>("sceNpTrophyUnlockTrophy");
        std::string result;
        // A start value that no call is expected to write: a 7 in the result would mean the output
        // was left untouched.
        int32_t platinum = 7;
        for (int id : {34, 35, 39}) {
            unlock(1, 1, id, &platinum);
            result += std::to_string(platinum) + ",";
        }
        unlock(1, 1, 33, &platinum);
        result += std::to_string(platinum) + ",";
        unlock(1, 1, 33, &platinum);  // already unlocked: nothing more
        result += std::to_string(platinum) + ",";
        // Id 40 lies past the last trophy: it yields -1 here and adds no line to the file.
        unlock(1, 1, 40, &platinum);
        result += std::to_string(platinum);
        return result;
    });
    EXPECT_EQ(out, "-1,-1,-1,0,-1,-1");
    EXPECT_EQ(LineIds(TrophyFile()).substr(LineIds(lines).size()), "34,35,39,33,0,");

    // Another process sees every unlock.
    const std::string state = InChild([] {
        uint64_t flags = 0;
        uint32_t count = 0;
        Service<int32_t(int32_t, int32_t, uint64_t*, uint32_t*)>(
            "sceNpTrophyGetTrophyUnlockState")(1, 1, &flags, &count);
        std::ostringstream text;
        text << std::hex << flags << " " << std::dec << count;
        return text.str();
    });
    // Bits 0 to 35 and bit 39 are set: trophies 0 to 33 plus 34, 35 and 39. The count of 40 is the
    // number of trophies, not of the 37 unlocked ones.
    EXPECT_EQ(state, "8fffffffff 40");
}

TEST_F(ServicesTrophyTest, UnwritableFileKeepsTheUnlockInMemoryAndSaysSo) {
    // A folder where the file should be: it cannot be opened for appending.
    std::filesystem::create_directories(user + "/trophies.txt");
    const std::string out = InChild([] {
        // The capture starts and ends inside the child, because the messages are printed there;
        // they travel back as part of the returned string.
        testing::internal::CaptureStdout();
        int32_t platinum = 0;
        Service<Unlock>("sceNpTrophyUnlockTrophy")(1, 1, 5, &platinum);
        std::fflush(stdout);
        std::string printed = testing::internal::GetCapturedStdout();
        const char *name, *description;
        int grade;
        bool hidden;
        // A time of 0 means locked, so any other value after the call shows that the unlock is
        // held in memory.
        int64_t time = 0;
        runtime_trophy(5, &name, &description, &grade, &hidden, &time);
        return printed + (time != 0 ? "unlocked" : "locked");
    });
    EXPECT_NE(out.find("Runtime: trophy 5 unlocked: "), std::string::npos) << out;
    EXPECT_NE(out.find("Runtime: trophy 5 could not be written to " + user +
                       "/trophies.txt; kept in memory only\n"),
              std::string::npos)
        << out;
    // The printed text ends in a newline, so a plain "locked" after it would not match this
    // ending.
    EXPECT_TRUE(out.ends_with("unlocked")) << out;
}

// The later of two lines for trophy 5 wins, a line with an id but no time counts as time 1, and id
// 99 is out of range. Trophies 12 and 0 have no valid line and stay at 0.
TEST_F(ServicesTrophyTest, FileLinesOverrideAndOddLinesAreIgnored) {
    // An over-long line's tail must not count as a line of its own.
    WriteTrophyFile("5 1700000000 Trophy 5\n7\n99 1 x\n5 1700000100 Trophy 5\n1 2 " +
                    std::string(252, 'x') + "12 5\n");
    const std::string out = InChild([] {
        std::string result;
        for (int id : {5, 7, 1, 12, 0}) {
            const char *name, *description;
            int grade;
            bool hidden;
            // Starting at -1 shows that the zeros reported for locked trophies are written by the
            // call.
            int64_t time = -1;
            runtime_trophy(id, &name, &description, &grade, &hidden, &time);
            result += std::to_string(time) + ",";
        }
        const char* name = nullptr;
        const char* description = nullptr;
        int grade = 0;
        bool hidden = false;
        int64_t time = 0;
        // Id 40 is one past the last trophy and gives 0, the first value after the five times. The
        // call for 34 then supplies the name, the empty description, grade 3 and hidden 0.
        result += std::to_string(runtime_trophy(40, &name, &description, &grade, &hidden, &time));
        runtime_trophy(34, &name, &description, &grade, &hidden, &time);
        return result + " " + name + "/" + description + "/" + std::to_string(grade) +
               std::to_string(hidden);
    });
    EXPECT_EQ(out, "1700000100,1,2,0,0,0 Trophy 34//30");
}

// Both records carry their size in the first 8 bytes. Filling the rest with 0xEE, printed as 238,
// makes visible which bytes the call touches.
TEST_F(ServicesTrophyTest, InfoRecordsAreClearedByTheirOwnSizes) {
    const std::string out = InChild([] {
        auto info = Service<int32_t(int32_t, int32_t, int32_t, void*, void*)>(
            "sceNpTrophyGetTrophyInfo");
        uint8_t details[32], data[32];
        std::string result;
        // Size 12 clears bytes 8 to 11 and leaves out the id. Size 16 clears 8 to 15 and stores id
        // 3 at byte 8. Size 4096 is larger than the record and clears nothing; just the id and the
        // byte after it are written.
        for (uint64_t size : {12u, 16u, 4096u}) {
            std::memset(details, 0xEE, sizeof details);
            std::memset(data, 0xEE, sizeof data);
            std::memcpy(data, &size, 8);
            const uint64_t details_size = 24;
            std::memcpy(details, &details_size, 8);
            info(1, 1, 3, details, data);
            for (int i = 8; i < 20; i++) {
                result += std::to_string(data[i]) + ".";
            }
            // Byte 23 is the last one inside the declared 24 bytes and must be 0; byte 24 is the
            // first outside and must keep 238.
            result += std::to_string(details[23]) + std::to_string(details[24]) + "|";
        }
        return result;
    });
    EXPECT_EQ(out,
              "0.0.0.0.238.238.238.238.238.238.238.238.0238|"
              "3.0.0.0.0.0.0.0.238.238.238.238.0238|"
              "3.0.0.0.0.238.238.238.238.238.238.238.0238|");
}

TEST_F(ServicesTrophyTest, PlayGoChunksComeFromTheChunkFile) {
    std::string header(12, '\0');
    // Byte 10 of the chunk file holds the number of chunks; with 3 the ids 0, 1 and 2 are
    // expected.
    header[10] = 3;
    std::filesystem::create_directories(user + "/app0/sce_sys");
    std::ofstream(user + "/app0/sce_sys/playgo-chunk.dat", std::ios::binary) << header;
    const std::string out = InChild([] {
        auto chunk_ids = Service<int32_t(int32_t, uint16_t*, uint32_t, uint32_t*)>(
            "scePlayGoGetChunkId");
        Service<int32_t(const void*)>("scePlayGoInitialize")(nullptr);
        uint16_t ids[10];
        std::memset(ids, 0xEE, sizeof ids);
        uint32_t count = 99;
        // PlayGo is initialized but not yet opened, so handle 1 is refused with the same code that
        // the unknown handle 2 gets below.
        std::string result = std::to_string(chunk_ids(1, ids, 10, &count) == int32_t(0x80B20009));
        int32_t handle = 0;
        Service<int32_t(int32_t*, const void*)>("scePlayGoOpen")(&handle, nullptr);
        result += std::to_string(handle) + " ";
        result += std::to_string(chunk_ids(1, ids, 10, &count));
        result += " " + std::to_string(count);
        // The fourth entry lies past the three chunks and must keep its fill, 0xEEEE or 61166.
        result += " " + std::to_string(ids[0]) + std::to_string(ids[1]) + std::to_string(ids[2]) +
                  " " + std::to_string(ids[3]);
        // A null list asks for the count alone and succeeds. A list with room for 0 ids is an
        // error, as is a null count.
        result += " " + std::to_string(chunk_ids(1, nullptr, 0, &count));
        result += std::to_string(count);
        result += " " + std::to_string(chunk_ids(1, ids, 0, &count) == int32_t(0x80B2000B));
        result += std::to_string(chunk_ids(1, ids, 2, nullptr) == int32_t(0x80B2000A));
        result += std::to_string(chunk_ids(2, ids, 2, &count) == int32_t(0x80B20009));
        return result;
    });
    EXPECT_EQ(out, "11 0 3 012 61166 03 111");
}

}  // namespace
