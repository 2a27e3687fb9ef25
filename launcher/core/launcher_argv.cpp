/*
 * Builds the argument vectors for the preparation scripts and for the linked game program, with a
 * step table supplying the script names and progress texts. Both builders clear the output first,
 * check their inputs, append the items in order and finish in Fits, so a return of 0 leaves the
 * vector empty.
 */
#include "launcher_argv.h"

#include "launcher_files.h"

namespace {

constexpr std::size_t kArgumentLimit = 4096;

struct Step {
    const char* name;
    const char* script;
    bool title;  // takes --title and the title description
};
constexpr Step kSteps[kZovPrepareSteps] = {
    {"Reading the game's executable", "prepare.py", true},
    {"Reading the game's content list", "content_profile.py", false},
    {"Linking the game's modules", "link_modules.py", true},
};

// Keeps argv only when its items with their terminators fit the limit.
int Fits(ZovArgv* argv) {
    std::size_t total = 0;
    for (const std::string& item : *argv) {
        // The extra byte is the terminator, so "--out" counts as 6; a total of exactly 4096 still
        // passes.
        total += item.size() + 1;
    }
    if (total > kArgumentLimit) {
        argv->clear();
        return 0;
    }
    return 1;
}

} // namespace

const char* ZovLauncherStepName(int step) {
    return step >= 0 && step < kZovPrepareSteps ? kSteps[step].name : "";
}

int ZovLauncherStepArgv(int step, ZovArgv* argv, const std::string& tools,
                        const std::string& data, const std::string& game) {
    argv->clear();
    if (step < 0 || step >= kZovPrepareSteps || tools.empty() || data.empty() || game.empty()) {
        return 0;
    }
    argv->push_back(tools + "/scripts/" + kSteps[step].script);
    argv->push_back(game);
    // With a title, as in steps 0 and 2, the vector has six items; step 1 ends up with four.
    if (kSteps[step].title) {
        argv->push_back("--title");
        argv->push_back(tools + "/src/title/CUSA58213.json");
    }
    argv->push_back("--out");
    argv->push_back(data);
    return Fits(argv);
}

int ZovLauncherPlayArgv(ZovArgv* argv, const std::string& data, const std::string& game) {
    argv->clear();
    if (game.empty() || !JoinExists(data, "boot-linked.bin")) {
        return 0;
    }
    *argv = {data + "/boot-linked.bin", "--app0", game};
    // The two optional files are tested separately, so either flag can appear without the other.
    if (JoinExists(data, "import-aliases.txt")) {
        argv->push_back("--import-aliases");
        argv->push_back(data + "/import-aliases.txt");
    }
    if (JoinExists(data, "content.bin")) {
        argv->push_back("--content-profile");
        argv->push_back(data + "/content.bin");
    }
    return Fits(argv);
}
