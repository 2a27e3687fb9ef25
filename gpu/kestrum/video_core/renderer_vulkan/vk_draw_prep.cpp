// The queue of prepared submissions and its threads. Register state moves
// between threads as whole files only at the baseline, at a rebase and when
// a thread restarts from the tail; otherwise as the 128-byte blocks a
// submission changed.

#include "video_core/renderer_vulkan/vk_draw_prep.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/thread.h"
#include "video_core/amdgpu/liverpool.h"
#include "zov_platform.h"
#include "zov_toggles.h"

namespace Vulkan {

namespace {

using Submission = DrawPreparation::Submission;
using VideoCore::PreparedDraw;

constexpr u32 kMaxWorkers = 16;
// Measured from tail_seq: with the tail at 100, submission 165 is the first that can trigger a
// rebase.
constexpr u64 kRebaseDistance = 64;
constexpr u32 kPrepared = 1;
constexpr u32 kNotPrepared = 2;
constexpr auto kReportInterval = std::chrono::seconds{5};

// The delta holds final block contents, not differences, so applying it twice gives the same file.
// The reset has to come first, since the blocks were copied after it and would otherwise be wiped.
// Entry i of blocks owns the i-th run of kRegBlockWords in words.
void ApplyDelta(AmdGpu::Regs& regs, const AmdGpu::RegDelta& delta) {
    if (delta.reset) {
        regs.SetDefaults();
    }
    for (size_t i = 0; i < delta.blocks.size(); ++i) {
        std::memcpy(regs.reg_array.data() + u32{delta.blocks[i]} * AmdGpu::kRegBlockWords,
                    delta.words.data() + i * AmdGpu::kRegBlockWords,
                    AmdGpu::kRegBlockWords * 4);
    }
}

// Advances checksum along with the registers. The scanner passes dirty to learn which blocks
// changed; the workers pass null because the delta already exists by then.
void ApplyPacket(AmdGpu::Regs& regs, const u32* packet, u64& checksum, AmdGpu::RegDirty* dirty) {
    AmdGpu::Liverpool::ApplyGraphicsRegisterPacket(
        regs, reinterpret_cast<const AmdGpu::PM4Header*>(packet), checksum, dirty);
}

} // namespace

// Rounding used up to an even word keeps each array 8-byte aligned: after 5 words the next array
// starts at word 6. Whatever is left of a chunk too small for the request is abandoned.
const u32* FlatArena::Reserve(size_t words) {
    used = (used + 1) & ~size_t{1};
    // The rounding can push used one past an odd capacity, so the min keeps the unsigned
    // subtraction from wrapping to a huge free space.
    if (chunks.empty() || capacity - std::min(used, capacity) < words) {
        capacity = std::max<size_t>(kChunkWords, words);
        chunks.push_back(std::make_unique<u32[]>(capacity));
        used = 0;
    }
    const u32* start = chunks.back().get() + used;
    used += words;
    return start;
}

// Only the owning pointers move, so addresses already stored in slots stay valid. The next Reserve
// finds no chunk and allocates a new one.
std::vector<std::unique_ptr<u32[]>> FlatArena::TakeChunks() {
    used = 0;
    capacity = 0;
    return std::exchange(chunks, {});
}

// Reads leading digits only: "12x" gives 12, and text without a leading digit gives 0, which turns
// preparation off. The loop ends once the value passes the cap, so a long number cannot overflow;
// "100" comes out as 16.
u32 DrawPreparation::WorkerCount(const char* variable, u32 processors) {
    if (variable != nullptr) {
        u64 value = 0;
        for (const char* c = variable; *c >= '0' && *c <= '9' && value <= kMaxWorkers; ++c) {
            value = value * 10 + static_cast<u64>(*c - '0');
        }
        return static_cast<u32>(std::min<u64>(value, kMaxWorkers));
    }
    return processors < 2 ? 1 : std::min(processors / 2, 8u);
}

// A slot's index is the position of its draw in this walk. Workers use the same walk and the same
// packet test, so a change to either must reach both.
u32 DrawPreparation::CountDraws(std::span<const u32> commands) {
    u32 draws = 0;
    ForEachType3Packet(commands, [&draws](const u32* packet) {
        draws += IsPreparedDrawPacket(*packet) ? 1 : 0;
    });
    return draws;
}

u32 DrawPreparation::ConfiguredWorkers() {
    const u32 workers = WorkerCount(std::getenv("ZOV_PREP_WORKERS"), ZovThreads::Available());
    std::printf("GPU: draw preparation workers: %u (+1 scanner, %u hardware threads)\n", workers,
                ZovThreads::Available());
    std::fflush(stdout);
    return workers;
}

// Without workers no thread starts and no register file is allocated, which is why the other entry
// points test worker_count first. Threads start in the body, once every member is initialised, and
// then wait for the baseline.
DrawPreparation::DrawPreparation(MakeFiller make_filler_, u32 workers_, bool report_)
    : make_filler{std::move(make_filler_)}, report{report_}, worker_count{workers_} {
    if (worker_count == 0) {
        return;
    }
    initial_regs = std::make_unique<AmdGpu::Regs>();
    tail_regs = std::make_unique<AmdGpu::Regs>();
    scanner = std::jthread{[this](std::stop_token stop) { ScannerLoop(stop); }};
    for (u32 i = 0; i < worker_count; ++i) {
        workers.emplace_back([this, i](std::stop_token stop) { WorkerLoop(stop, i); });
    }
}

// Every thread is asked to stop before any is joined; one in the middle of a submission finishes
// it first.
DrawPreparation::~DrawPreparation() {
    for (std::jthread& worker : workers) {
        worker.request_stop();
    }
    scanner.request_stop();
    {
        // Taking the mutex once ensures that no waiter sits between testing its condition and
        // going to sleep when the notification is sent.
        std::scoped_lock lock{mutex};
    }
    cv.notify_all();
    for (std::jthread& worker : workers) {
        if (worker.joinable()) {
            worker.join();
        }
    }
    if (scanner.joinable()) {
        scanner.join();
    }
}

std::shared_ptr<Submission> DrawPreparation::Build(std::span<const u32> commands) const {
    if (worker_count == 0) {
        return nullptr;
    }
    auto submission = std::make_shared<Submission>();
    submission->commands.assign(commands.begin(), commands.end());
    // Counted over the copy, so the slots match the words the threads will walk even if the source
    // buffer changes afterwards.
    submission->num_draws = CountDraws(submission->commands);
    submission->draws = TakeSlots(submission->num_draws, submission->capacity);
    return submission;
}

// Takes the first spare array that is large enough. The capacity stays that of the array, so 120
// draws in a 500-slot array still hand back 500 slots for later reuse.
std::unique_ptr<PreparedDraw[]> DrawPreparation::TakeSlots(u32 count, u32& capacity) const {
    std::unique_ptr<PreparedDraw[]> slots;
    {
        std::scoped_lock lock{mutex};
        const auto fits = std::ranges::find_if(
            spare_slots, [count](const SpareSlots& spare) { return spare.capacity >= count; });
        if (fits != spare_slots.end()) {
            slots = std::move(fits->slots);
            capacity = fits->capacity;
            spare_slots.erase(fits);
        }
    }
    if (slots == nullptr) {
        capacity = count;
        return std::make_unique<PreparedDraw[]>(count);
    }
    // Rebuilding a slot clears the state its last submission left, which could otherwise pass for
    // a finished preparation. Slots from count on stay stale, and NextDraw stops at num_draws
    // before reaching them.
    for (u32 i = 0; i < count; ++i) {
        std::destroy_at(&slots[i]);
        std::construct_at(&slots[i]);
    }
    return slots;
}

// Numbers must be consecutive, because the queue is indexed by the distance from the front's seq.
// The number is set before the push, as the threads may read it as soon as the mutex is free.
void DrawPreparation::Enqueue(u64 seq, std::shared_ptr<Submission> submission) {
    if (submission == nullptr) {
        return;
    }
    submission->seq = seq;
    {
        std::scoped_lock lock{mutex};
        submissions.push_back(std::move(submission));
    }
    cv.notify_all();
}

bool DrawPreparation::BeginSubmission(u64 seq, const AmdGpu::Regs& regs, u64 reg_checksum) {
    current_draw = 0;
    current.reset();
    if (worker_count == 0) {
        return false;
    }
    // Stored before anything else so that workers stop filling slots of submissions the command
    // thread has already left behind.
    gpu_seq.store(seq, std::memory_order_release);
    bool changed = false;
    {
        std::scoped_lock lock{mutex};
        if (!baseline_ready) {
            *initial_regs = regs;
            *tail_regs = regs;
            // From here tail_regs is the register state at the start of submission tail_seq. The
            // initial copy stays fixed for the scanner's start, while the tail moves on with each
            // retirement.
            initial_checksum = reg_checksum;
            tail_checksum = reg_checksum;
            baseline_seq = seq;
            tail_seq = seq;
            baseline_ready = true;
            changed = true;
        }
        // Far behind with nothing scanned: the scanner starts over from here.
        if (!submissions.empty() && seq > tail_seq + kRebaseDistance &&
            submissions.front()->seq < seq &&
            !submissions.front()->scanned.load(std::memory_order_relaxed)) {
            *tail_regs = regs;
            tail_seq = seq;
            tail_checksum = reg_checksum;
            // These were not scanned, so no worker has claimed one. If the scanner is still inside
            // one, its own reference keeps that submission alive.
            while (!submissions.empty() && submissions.front()->seq < seq) {
                submissions.pop_front();
            }
            ++rebases;
            changed = true;
        }
        // With 40 to 42 queued, seq 41 selects index 1. A submission not in the queue leaves
        // current null, and its draws then get no slot.
        if (!submissions.empty() && submissions.front()->seq <= seq &&
            seq < submissions.front()->seq + submissions.size()) {
            current = submissions[seq - submissions.front()->seq];
        }
    }
    if (changed) {
        cv.notify_all();
    }
    return true;
}

VideoCore::PreparedDraw* DrawPreparation::NextDraw() {
    if (current == nullptr || current_draw >= current->num_draws) {
        return nullptr;
    }
    // The index advances even when the toggle hides the slot, so later draws still meet their own
    // slots if it changes midway. The caller has to ask once for each packet that
    // IsPreparedDrawPacket accepts.
    PreparedDraw* slot = &current->draws[current_draw++];
    return ZovToggle::Disabled(ZovToggle::DrawPreparation) ? nullptr : slot;
}

void DrawPreparation::EndSubmission() {
    if (current != nullptr) {
        current->gpu_done.store(true, std::memory_order_release);
        // Released before Collect, whose use_count test would otherwise see this reference and
        // never recycle the slots.
        current.reset();
    }
    if (worker_count != 0) {
        Collect();
    }
}

// Retires strictly from the front and never waits: it stops at the first submission that is still
// in use or unscanned, and a later call picks up there.
void DrawPreparation::Collect() {
    std::scoped_lock lock{mutex};
    while (baseline_ready && !submissions.empty()) {
        const std::shared_ptr<Submission>& front = submissions.front();
        if (!front->gpu_done.load(std::memory_order_acquire)) {
            break;
        }
        // Submissions from before the baseline are never scanned and have no delta, so they are
        // dropped without touching the tail.
        if (front->seq >= baseline_seq) {
            if (!front->scanned.load(std::memory_order_acquire)) {
                break;
            }
            ApplyDelta(*tail_regs, front->delta);
            tail_seq = front->seq + 1;
            tail_checksum = front->end_checksum;
        }
        // Held by nothing else (no worker, no draw pipe): its slots serve again.
        if (front.use_count() == 1 && front->draws != nullptr &&
            spare_slots.size() < kSpareSlotArrays) {
            // A count of one cannot rise here, since threads take references from the queue only
            // under this mutex.
            spare_slots.push_back({std::move(front->draws), front->capacity});
        }
        submissions.pop_front();
    }
}

// Looks at the clock only on every 1024th count. The first such count merely starts the interval.
// Printing calls Rebases, which locks the mutex, so the caller must not hold it.
void DrawPreparation::Count(bool was_used) {
    ++(was_used ? used : unused);
    if (!report || static_cast<u32>(used + unused) % 1024 != 0) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!reported_once) {
        reported_once = true;
        last_report = now;
        return;
    }
    if (now - last_report < kReportInterval) {
        return;
    }
    last_report = now;
    std::printf("Draw preparation: %llu prepared pipelines used, %llu not (%u workers, %llu "
                "scanner rebases)\n",
                static_cast<unsigned long long>(used), static_cast<unsigned long long>(unused),
                worker_count, static_cast<unsigned long long>(Rebases()));
    std::fflush(stdout);
    used = 0;
    unused = 0;
}

u64 DrawPreparation::Rebases() const {
    std::scoped_lock lock{mutex};
    return rebases;
}

size_t DrawPreparation::Queued() const {
    std::scoped_lock lock{mutex};
    return submissions.size();
}

// Keeps one invariant: regs and checksum describe the state at the start of submission next. Being
// the only scanner, it completes submissions in order, so a scanned one has scanned predecessors
// back to the tail.
void DrawPreparation::ScannerLoop(std::stop_token stop) {
    Common::SetCurrentThreadName("zov:DrawScan");
    ZovThreads::MakeBackground();
    auto regs = std::make_unique<AmdGpu::Regs>();
    u64 checksum = 0;
    u64 next = 0;
    {
        std::unique_lock lock{mutex};
        if (!cv.wait(lock, stop, [this] { return baseline_ready; })) {
            return;
        }
        *regs = *initial_regs;
        checksum = initial_checksum;
        next = baseline_seq;
    }
    AmdGpu::RegDirty dirty;
    while (!stop.stop_requested()) {
        std::shared_ptr<Submission> submission;
        {
            std::unique_lock lock{mutex};
            const bool ready = cv.wait(lock, stop, [&] {
                return next < tail_seq ||
                       (!submissions.empty() && submissions.front()->seq <= next &&
                        submissions.back()->seq >= next);
            });
            if (!ready) {
                return;
            }
            if (next < tail_seq) {
                // A rebase or the retirement overtook the scan.
                *regs = *tail_regs;
                checksum = tail_checksum;
                next = tail_seq;
                // Back to the wait, because submission next may not be queued yet.
                continue;
            }
            submission = submissions[next - submissions.front()->seq];
        }
        submission->start_checksum = checksum;
        dirty.Clear();
        ForEachType3Packet(submission->commands, [&](const u32* packet) {
            ApplyPacket(*regs, packet, checksum, &dirty);
        });
        AmdGpu::RegDelta& delta = submission->delta;
        delta.reset = dirty.reset;
        delta.blocks.clear();
        delta.words.clear();
        // Runs after the whole submission was applied, so a block written many times is stored
        // once with its final contents. If blocks 3 and 7 changed, words holds 64 entries and
        // block 7 begins at entry 32.
        for (u32 block = 0; block < AmdGpu::kNumRegBlocks; ++block) {
            if (dirty.blocks.Test(block)) {
                delta.blocks.push_back(static_cast<u16>(block));
                const u32* words = regs->reg_array.data() + block * AmdGpu::kRegBlockWords;
                delta.words.insert(delta.words.end(), words, words + AmdGpu::kRegBlockWords);
            }
        }
        submission->end_checksum = checksum;
        {
            std::scoped_lock lock{mutex};
            // Set under the mutex, so workers that test the flag under it also see the delta and
            // checksums written above, and none misses the wake-up.
            submission->scanned.store(true, std::memory_order_release);
        }
        // The scanner and the workers share one condition variable, so waking a single thread
        // could pick one that has nothing to do.
        cv.notify_all();
        ++next;
    }
}

void DrawPreparation::WorkerLoop(std::stop_token stop, u32 index) {
    const std::string name = "zov:DrawPrep" + std::to_string(index);
    Common::SetCurrentThreadName(name.c_str());
    ZovThreads::MakeBackground();
    auto regs = std::make_unique<AmdGpu::Regs>();
    const std::unique_ptr<SlotFiller> filler = make_filler();
    FlatArena arena;
    bool have_state = false;
    u64 state_seq = 0; // the submission whose end state regs hold

    while (!stop.stop_requested()) {
        std::shared_ptr<Submission> submission;
        std::vector<std::shared_ptr<Submission>> catch_up;
        {
            std::unique_lock lock{mutex};
            // Picks the oldest scanned, unclaimed submission the command thread has not passed,
            // and stores it in submission as a side effect. The claim follows under the same lock,
            // so two workers cannot take the same one.
            const auto eligible = [&] {
                const u64 gpu = gpu_seq.load(std::memory_order_acquire);
                for (const std::shared_ptr<Submission>& queued : submissions) {
                    if (queued->seq >= gpu && queued->seq >= tail_seq &&
                        queued->scanned.load(std::memory_order_relaxed) &&
                        !queued->claimed.load(std::memory_order_relaxed)) {
                        submission = queued;
                        return true;
                    }
                }
                return false;
            };
            if (!cv.wait(lock, stop, eligible)) {
                return;
            }
            submission->claimed.store(true, std::memory_order_relaxed);
            // Deltas only lead forward and retired ones have left the queue, so a missing, too old
            // or too new state has to restart from the tail.
            if (!have_state || state_seq < tail_seq || submission->seq < state_seq) {
                *regs = *tail_regs;
                state_seq = tail_seq;
                have_state = true;
            }
            const u64 front = submissions.front()->seq;
            // With state 10 and submission 13 claimed, this gathers 10, 11 and 12, which lead to
            // the start of 13. The references keep the deltas alive once the lock is released,
            // even if Collect retires them meanwhile.
            for (u64 seq = state_seq; seq < submission->seq; ++seq) {
                catch_up.push_back(submissions[seq - front]);
            }
        }
        // The delta of state_seq itself leaves its end state as it is.
        for (const std::shared_ptr<Submission>& earlier : catch_up) {
            ApplyDelta(*regs, earlier->delta);
        }
        // Dropped before the long filling work, so that these references do not keep Collect from
        // recycling the slots.
        catch_up.clear();

        u64 checksum = submission->start_checksum;
        u32 draw = 0;
        ForEachType3Packet(submission->commands, [&](const u32* packet) {
            // Applied to the last packet even when draws are no longer being filled, because regs
            // must end as the end state recorded in state_seq.
            ApplyPacket(*regs, packet, checksum, nullptr);
            if (!IsPreparedDrawPacket(*packet)) {
                return;
            }
            // Checked again for each draw: once the command thread has moved to a later
            // submission, filling these slots would be wasted work.
            if (draw < submission->num_draws &&
                submission->seq >= gpu_seq.load(std::memory_order_acquire)) {
                PreparedDraw& slot = submission->draws[draw];
                const bool prepared = filler->Fill(slot, checksum, *regs, arena);
                // Last, in release order: the command thread reads the rest after it.
                slot.state.store(prepared ? kPrepared : kNotPrepared, std::memory_order_release);
            }
            // Counts skipped draws too, so the index stays in step with the packets.
            ++draw;
        });
        // Slots may already have been read while the arena owned these chunks. Handing them over
        // keeps the arrays in place and ties their lifetime to the submission.
        std::vector<std::unique_ptr<u32[]>> chunks = arena.TakeChunks();
        for (std::unique_ptr<u32[]>& chunk : chunks) {
            submission->flat_chunks.push_back(std::move(chunk));
        }
        state_seq = submission->seq;
    }
}

} // namespace Vulkan
