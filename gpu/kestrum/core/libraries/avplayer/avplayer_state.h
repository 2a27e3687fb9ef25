#pragma once

// The player's state machine: owns the source, decides which state changes
// are allowed, delivers events to the game and runs the controller thread.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string_view>
#include <thread>
#include <vector>

#include "core/libraries/avplayer/avplayer_common.h"
#include "core/libraries/avplayer/avplayer_source.h"
#include "core/libraries/kernel/threads.h"

namespace Libraries::AvPlayer {

enum class AvState : u32 {
    Unknown = 0,
    Initial = 1,
    AddingSource = 2,
    Ready = 3,
    Play = 4,
    Stop = 5,
    EndOfFile = 6,
    Pause = 7,
    C0x08 = 8,
    Jump = 9,
    TrickMode = 10,
    C0x0B = 11,
    Buffering = 12,
    Starting = 13,
    Error = 14,
};

std::string_view AvStateName(AvState state);

enum class AvEventType : u32 { WarningId = 22, AddSource = 40 };

union AvPlayerEventData {
    u32 num_frames;
    AvState state;
    s32 error;
    u32 attempt;
};

struct AvPlayerEvent {
    AvEventType event;
    AvPlayerEventData payload;
};

class AvPlayerState : public AvPlayerStateCallback {
public:
    explicit AvPlayerState(const AvPlayerInitData& init_data);
    ~AvPlayerState() override;

    void PostInit(const AvPlayerPostInitData& post_init_data);
    bool AddSource(std::string_view path, AvPlayerSourceType source_type);
    s32 GetStreamCount();
    bool GetStreamInfo(u32 stream_index, AvPlayerStreamInfo& info);
    bool EnableStream(u32 stream_index);
    bool Start();
    bool Stop();
    bool Pause();
    bool Resume();
    void SetAvSyncMode(AvPlayerAvSyncMode sync_mode);
    AvPlayerAvSyncMode GetSyncMode() override;
    bool SetLooping(bool is_looping);
    bool GetVideoData(AvPlayerFrameInfo& video_info);
    bool GetVideoData(AvPlayerFrameInfoEx& video_info);
    bool GetAudioData(AvPlayerFrameInfo& audio_info);
    bool IsActive();
    u64 CurrentTime();

    void OnWarning(u32 code) override;
    void OnError() override;
    void OnEOF() override;

    AvState GetState() const {
        return m_current_state;
    }

    // True on the controller thread, and on a game thread while events are
    // delivered on it: there a close from inside an event callback must wait
    // until the callback has returned.
    bool IsControllerThread() const;
    bool IsDeliveringThread() const;
    // Called on one of those threads: once the current callback returns,
    // nothing more is delivered and destroy, which frees this, runs (on the
    // controller thread, detached first).
    void DeferDestruction(std::function<void()> destroy);

    static void AutoPlayEventCallback(void* object, AvPlayerEvents event_id, s32 source_id,
                                      void* event_data);
    static void DefaultEventCallback(void* object, AvPlayerEvents event_id, s32 source_id,
                                     void* event_data);

private:
    // Events caused on a game thread are delivered after its locks are
    // released, so a callback may call the player.
    using PendingEvents = std::vector<AvPlayerEvents>;

    bool SetState(AvState new_state);
    // The controller's SetState: only while the state is still expected and
    // no game thread's change is still on its way to the game; false otherwise.
    bool SetStateFrom(AvState expected, AvState new_state);
    bool SetStateLocked(AvState new_state);
    bool IsStateTransitionValid(AvState new_state) const;
    void EmitEvent(AvPlayerEvents event_id, void* event_data = nullptr);
    void EmitEvents(const PendingEvents& events);
    std::optional<AvPlayerEvents> StateEvent(AvState state) const;
    bool StopLocked(PendingEvents& events);
    void ProcessEvent();
    void UpdateBufferingState();
    void StartControllerThread();
    void AvControllerThread(std::stop_token stop);

    std::unique_ptr<AvPlayerSource> m_up_source;
    AvPlayerInitData m_init_data{};
    AvPlayerPostInitData m_post_init_data{};
    AvPlayerEventReplacement m_event_replacement{};
    bool m_auto_start = false;
    char m_default_language[4] = {};
    std::atomic<AvPlayerAvSyncMode> m_sync_mode{AvPlayerAvSyncMode::Default};
    std::atomic<AvState> m_current_state{AvState::Unknown};
    std::atomic<AvState> m_previous_state{AvState::Unknown};
    std::atomic_bool m_eof_stop_event_sent{false};
    // Start, Stop and Resume from their state change until their events are
    // delivered: the controller changes no state meanwhile, so that the game
    // hears the events in the order of the changes.
    std::atomic<u32> m_game_changes_undelivered{0};

    std::shared_mutex m_source_mutex;
    std::mutex m_state_machine_mutex;
    std::mutex m_event_handler_mutex;
    Kernel::Thread m_controller_thread;
    std::atomic<std::thread::id> m_controller_thread_id{};
    std::function<void()> m_deferred_destruction;
    // The game thread delivering events, and a close made in one of them.
    std::atomic<std::thread::id> m_delivering_thread{};
    std::function<void()> m_closed_while_delivering;
    AvPlayerQueue<AvPlayerEvent> m_event_queue;
};

} // namespace Libraries::AvPlayer
