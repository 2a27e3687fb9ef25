/*
 * Runs the player's state machine between the game's calls, the media source and a controller
 * thread. AddSource only opens the movie and queues an event; the controller then looks for
 * streams and reports Ready, after which the game, or the auto-play callback, enables streams and
 * starts. While playing, the controller polls the source to enter and leave buffering and to
 * report the stop once the end has been played out. The source is guarded by a shared mutex and
 * state changes by a second one, taken after it when both are needed. Events go out only after the
 * source lock is released, because a callback may call straight back into the player.
 */
#include "core/libraries/avplayer/avplayer_state.h"

#include <cstring>

#include "common/logging/log.h"
#include "common/thread.h"

namespace Libraries::AvPlayer {
namespace {

constexpr const char* kLog = "Lib.AvPlayer";
constexpr u32 kNoSupportedStreamWarning = 0x806A0004;

std::string_view EventName(AvPlayerEvents event) {
    switch (event) {
    case AvPlayerEvents::StateStop:
        return "StateStop";
    case AvPlayerEvents::StateReady:
        return "StateReady";
    case AvPlayerEvents::StatePlay:
        return "StatePlay";
    case AvPlayerEvents::StatePause:
        return "StatePause";
    case AvPlayerEvents::StateBuffering:
        return "StateBuffering";
    case AvPlayerEvents::TimedTextDelivery:
        return "TimedTextDelivery";
    case AvPlayerEvents::WarningId:
        return "WarningId";
    case AvPlayerEvents::Encryption:
        return "Encryption";
    case AvPlayerEvents::DrmError:
        return "DrmError";
    }
    return "Unknown";
}

} // namespace

// The state's number is the index, so the order of the names has to follow the enum's values. The
// table has 15 entries: 14 gives "Error", 15 and above give "Invalid".
std::string_view AvStateName(AvState state) {
    static constexpr std::string_view kNames[] = {
        "Unknown", "Initial",   "AddingSource", "Ready",  "Play",      "Stop",     "EndOfFile",
        "Pause",   "C0x08",     "Jump",         "TrickMode", "C0x0B", "Buffering", "Starting",
        "Error"};
    const auto index = static_cast<u32>(state);
    return index < std::size(kNames) ? kNames[index] : "Invalid";
}

AvPlayerState::AvPlayerState(const AvPlayerInitData& init_data)
    : m_init_data(init_data), m_event_replacement(init_data.event_replacement) {
    // The copied init data gets this object's own callback in place of the game's, so events pass
    // through here first; the game's callback stays in m_event_replacement. A player without a
    // game callback plays by itself, since nobody could answer its Ready event. The raw this
    // pointer ties the callbacks to this object's address.
    if (!m_event_replacement.event_callback || init_data.auto_start) {
        m_auto_start = true;
        m_init_data.event_replacement = {this, &AvPlayerState::AutoPlayEventCallback};
    } else {
        m_init_data.event_replacement = {this, &AvPlayerState::DefaultEventCallback};
    }
    if (init_data.default_language) {
        // Copies the full array whatever the string's length, so the game's pointer must have that
        // many readable bytes. No terminator is needed: the reader stops after four characters.
        std::memcpy(m_default_language, init_data.default_language, sizeof(m_default_language));
    }
    SetState(AvState::Initial);
    // Comes last because the new thread reads the state and the queue at once.
    StartControllerThread();
}

AvPlayerState::~AvPlayerState() {
    {
        // The exclusive lock waits for calls still using the source. With the source gone first,
        // the controller finds a null pointer in its checks and does nothing more with it until it
        // is stopped; the queue is cleared when that thread no longer reads it.
        std::unique_lock lock{m_source_mutex};
        m_up_source.reset();
    }
    m_controller_thread.Stop();
    m_event_queue.Clear();
}

void AvPlayerState::PostInit(const AvPlayerPostInitData& post_init_data) {
    m_post_init_data = post_init_data;
}

bool AvPlayerState::AddSource(std::string_view path, AvPlayerSourceType) {
    if (path.empty()) {
        LOG_ERROR(kLog, "File path is empty.");
        return false;
    }
    {
        std::unique_lock lock{m_source_mutex};
        if (m_up_source) {
            LOG_ERROR(kLog, "Only one source is supported.");
            return false;
        }
        auto source = std::make_unique<AvPlayerSource>(*this);
        if (!source->Init(m_init_data, path)) {
            SetState(AvState::Error);
            return false;
        }
        // Kept only after Init succeeded, so a failed open leaves the slot empty and a later
        // AddSource is not refused as a second source.
        m_up_source = std::move(source);
    }
    // Set before the event is queued: the controller may handle the event at once, and its Ready
    // would otherwise be overwritten by AddingSource.
    SetState(AvState::AddingSource);
    m_event_queue.Push({AvEventType::AddSource, {.num_frames = 0}});
    return true;
}

s32 AvPlayerState::GetStreamCount() {
    std::shared_lock lock{m_source_mutex};
    if (!m_up_source) {
        LOG_ERROR(kLog, "Could not get stream count. No source.");
        return -1;
    }
    return m_up_source->GetStreamCount();
}

bool AvPlayerState::GetStreamInfo(u32 stream_index, AvPlayerStreamInfo& info) {
    std::shared_lock lock{m_source_mutex};
    if (!m_up_source) {
        LOG_ERROR(kLog, "Could not get stream {} info. No source.", stream_index);
        return false;
    }
    return m_up_source->GetStreamInfo(stream_index, info);
}

bool AvPlayerState::EnableStream(u32 stream_index) {
    std::shared_lock lock{m_source_mutex};
    return m_up_source && m_up_source->EnableStream(stream_index);
}

// The caller holds the source lock, shared or exclusive, and sends the collected event after
// releasing it. Returns false with no source, when already stopped, or when the source refuses to
// stop.
bool AvPlayerState::StopLocked(PendingEvents& events) {
    if (!m_up_source || m_current_state == AvState::Stop || !m_up_source->Stop()) {
        return false;
    }
    SetState(AvState::Stop);
    // Marks the stop as reported, so that an end of file arriving late does not make the
    // controller send StateStop a second time.
    m_eof_stop_event_sent = true;
    events.push_back(AvPlayerEvents::StateStop);
    return true;
}

bool AvPlayerState::Start() {
    PendingEvents events;
    bool started = false;
    // While this count is above zero, SetStateFrom refuses the controller's changes, so no
    // buffering event overtakes the ones collected here. EmitEvents takes it down again, which is
    // why it is called even with an empty list.
    ++m_game_changes_undelivered;
    {
        std::unique_lock lock{m_source_mutex};
        const AvState state = m_current_state;
        // Ready and Stop start directly, while other states need a successful stop first. Starting
        // a player that is already playing therefore sends StateStop and then StatePlay.
        if (state != AvState::Ready && state != AvState::Stop && !StopLocked(events)) {
            LOG_ERROR(kLog, "Could not start playback.");
        } else {
            // Cleared for the new playback, or its end of file would never be reported as
            // StateStop.
            m_eof_stop_event_sent = false;
            // Play is refused from Stop, so a restart has to pass through Starting. Pause and
            // Buffering are refused for as long as it lasts.
            SetState(AvState::Starting);
            if (m_up_source && m_up_source->Start()) {
                SetState(AvState::Play);
                events.push_back(AvPlayerEvents::StatePlay);
                started = true;
            } else {
                LOG_ERROR(kLog, "Could not start playback.");
                SetState(AvState::Error);
            }
        }
    }
    EmitEvents(events);
    return started;
}

bool AvPlayerState::Stop() {
    PendingEvents events;
    bool stopped = false;
    ++m_game_changes_undelivered;
    {
        std::shared_lock lock{m_source_mutex};
        stopped = StopLocked(events);
    }
    EmitEvents(events);
    return stopped;
}

bool AvPlayerState::Pause() {
    bool paused = false;
    {
        std::shared_lock lock{m_source_mutex};
        const AvState state = m_current_state;
        // Nothing is left to pause after the end of the file: the game gets success, with no state
        // change and no event.
        if (state == AvState::EndOfFile) {
            return true;
        }
        if (!m_up_source || state == AvState::Pause || state == AvState::Ready ||
            state == AvState::Initial || state == AvState::Unknown ||
            state == AvState::AddingSource) {
            LOG_ERROR(kLog, "Could not pause playback.");
            return false;
        }
        // Asked before the source is touched, so that a refused pause does not halt its clock
        // while the state stays as it was.
        if (!IsStateTransitionValid(AvState::Pause)) {
            SetState(AvState::Pause); // logs the refusal
            return false;
        }
        m_up_source->Pause();
        // May still fail if another thread changed the state after the check above; the event is
        // sent only when it succeeded.
        paused = SetState(AvState::Pause);
    }
    if (paused) {
        EmitEvent(AvPlayerEvents::StatePause);
    }
    return paused;
}

bool AvPlayerState::Resume() {
    PendingEvents events;
    {
        std::shared_lock lock{m_source_mutex};
        if (!m_up_source || m_current_state != AvState::Pause) {
            LOG_ERROR(kLog, "Could not resume playback.");
            return false;
        }
        // A pause taken while buffering resumes into playing: buffering is
        // never entered from a pause, and the controller buffers again if
        // the packets are still short.
        AvState target = m_previous_state;
        if (target == AvState::Buffering) {
            target = AvState::Play;
        }
        // Raised before the state changes, so the controller cannot buffer again ahead of the
        // resume event. A refusal never reaches EmitEvents and so has to lower the count itself.
        ++m_game_changes_undelivered;
        if (!SetState(target)) {
            --m_game_changes_undelivered;
            return false;
        }
        m_up_source->Resume();
        if (const auto event = StateEvent(target)) {
            events.push_back(*event);
        }
    }
    EmitEvents(events);
    return true;
}

void AvPlayerState::SetAvSyncMode(AvPlayerAvSyncMode sync_mode) {
    m_sync_mode = sync_mode;
}

AvPlayerAvSyncMode AvPlayerState::GetSyncMode() {
    return m_sync_mode;
}

bool AvPlayerState::SetLooping(bool is_looping) {
    std::shared_lock lock{m_source_mutex};
    if (!m_up_source) {
        LOG_ERROR(kLog, "Could not set loop flag. No source.");
        return false;
    }
    m_up_source->SetLooping(is_looping);
    return true;
}

// The shared lock lets several game threads fetch data at once, while adding, starting or
// destroying the source keeps them out. False can mean that there is no source as well as that it
// had no data to give.
bool AvPlayerState::GetVideoData(AvPlayerFrameInfo& video_info) {
    std::shared_lock lock{m_source_mutex};
    return m_up_source && m_up_source->GetVideoData(video_info);
}

bool AvPlayerState::GetVideoData(AvPlayerFrameInfoEx& video_info) {
    std::shared_lock lock{m_source_mutex};
    return m_up_source && m_up_source->GetVideoData(video_info);
}

bool AvPlayerState::GetAudioData(AvPlayerFrameInfo& audio_info) {
    std::shared_lock lock{m_source_mutex};
    return m_up_source && m_up_source->GetAudioData(audio_info);
}

// The end of the file does not count as inactive here: the source answers for itself, so a game
// polling this can go on taking the remaining frames.
bool AvPlayerState::IsActive() {
    std::shared_lock lock{m_source_mutex};
    const AvState state = m_current_state;
    return m_up_source && state != AvState::Stop && state != AvState::Error &&
           m_up_source->IsActive();
}

u64 AvPlayerState::CurrentTime() {
    std::shared_lock lock{m_source_mutex};
    if (!m_up_source) {
        LOG_ERROR(kLog, "Could not get current time. No source.");
        return 0;
    }
    return m_up_source->CurrentTime();
}

void AvPlayerState::OnWarning(u32 code) {
    // Only queued, so the game hears of it on the controller thread and not on the caller's. The
    // payload is signed: a code with its top bit set, such as 0x806A0004, is held as a negative
    // number with the same bits.
    m_event_queue.Push({AvEventType::WarningId, {.error = static_cast<s32>(code)}});
}

void AvPlayerState::OnError() {
    SetState(AvState::Error);
}

// Sends nothing itself. The controller reports StateStop later, when the source is no longer
// active.
void AvPlayerState::OnEOF() {
    SetState(AvState::EndOfFile);
}

// Lists only what is refused; states without a case can be entered from any other, so EndOfFile
// can follow Stop. Pause calls this without the state mutex, and the answer may then be out of
// date by the time SetState checks again under it.
bool AvPlayerState::IsStateTransitionValid(AvState new_state) const {
    const AvState current = m_current_state;
    auto refused_from = [current](std::initializer_list<AvState> states) {
        for (AvState state : states) {
            if (state == current) {
                return true;
            }
        }
        return false;
    };
    using enum AvState;
    switch (new_state) {
    case Play:
        return !refused_from({Stop, EndOfFile, Error});
    case Pause:
        return !refused_from({Stop, EndOfFile, Starting, Error});
    case Jump:
        return !refused_from({Stop, EndOfFile, TrickMode, Starting, Error});
    case TrickMode:
        return !refused_from({Stop, EndOfFile, Jump, Starting, Error});
    case Buffering:
        return !refused_from({Stop, EndOfFile, Pause, Starting, Error});
    default:
        return true;
    }
}

bool AvPlayerState::SetState(AvState new_state) {
    std::scoped_lock lock{m_state_machine_mutex};
    return SetStateLocked(new_state);
}

// A compare-and-set for the controller: it changes the state only if that is still the one it
// decided on and no game call has events to deliver. The check and the change share one lock, so
// nothing slips in between. After a refusal the controller simply tries again on a later pass.
bool AvPlayerState::SetStateFrom(AvState expected, AvState new_state) {
    std::scoped_lock lock{m_state_machine_mutex};
    return m_game_changes_undelivered == 0 && m_current_state == expected &&
           SetStateLocked(new_state);
}

bool AvPlayerState::SetStateLocked(AvState new_state) {
    if (!IsStateTransitionValid(new_state)) {
        LOG_ERROR(kLog, "Invalid state transition: {} -> {}", AvStateName(m_current_state),
                  AvStateName(new_state));
        return false;
    }
    // Resume and the end of buffering return to this state. Setting a state twice would make it
    // its own predecessor, so Pause turns away early when already paused.
    m_previous_state.store(m_current_state);
    m_current_state = new_state;
    return true;
}

// States without a case, such as Starting, EndOfFile and Error, have no event of their own.
std::optional<AvPlayerEvents> AvPlayerState::StateEvent(AvState state) const {
    switch (state) {
    case AvState::Ready:
        return AvPlayerEvents::StateReady;
    case AvState::Play:
        return AvPlayerEvents::StatePlay;
    case AvState::Stop:
        return AvPlayerEvents::StateStop;
    case AvState::Pause:
        return AvPlayerEvents::StatePause;
    case AvState::Buffering:
        return AvPlayerEvents::StateBuffering;
    default:
        return std::nullopt;
    }
}

// Runs the callback on the calling thread. The caller must not hold the source lock: the callback
// may call Start, which takes it exclusively.
void AvPlayerState::EmitEvent(AvPlayerEvents event_id, void* event_data) {
    LOG_INFO(kLog, "Sending event to the game: id = {}", EventName(event_id));
    const AvPlayerEventReplacement& replacement = m_init_data.event_replacement;
    replacement.event_callback(replacement.object_ptr, event_id, 0, event_data);
}

void AvPlayerState::EmitEvents(const PendingEvents& events) {
    // A delivery may close the player: the events after it are dropped, and
    // nothing of this is touched once it is destroyed. A callback may start,
    // stop or resume the player: only the outermost delivery ends there.
    const bool outermost = !IsDeliveringThread();
    m_delivering_thread = std::this_thread::get_id();
    for (size_t i = 0; i < events.size() && !m_closed_while_delivering; ++i) {
        EmitEvent(events[i]);
    }
    // Lowered only after the callbacks have returned. If a StatePlay callback calls Stop, the
    // count goes from 1 to 2, the nested delivery brings it back to 1, and this outer one to 0,
    // which frees the controller to change the state.
    --m_game_changes_undelivered;
    if (!outermost) {
        return;
    }
    m_delivering_thread = std::thread::id{};
    if (m_closed_while_delivering) {
        // Moved to a local first, because the call destroys this object and the member with it.
        std::function<void()> destroy = std::move(m_closed_while_delivering);
        destroy();
    }
}

void AvPlayerState::DefaultEventCallback(void* object, AvPlayerEvents event_id, s32,
                                         void* event_data) {
    auto* self = static_cast<AvPlayerState*>(object);
    const AvPlayerEventReplacement& game = self->m_event_replacement;
    if (game.event_callback) {
        game.event_callback(game.object_ptr, event_id, 0, event_data);
    }
}

// Stands in for the game on StateReady, which is not passed on: picks one stream of each type,
// enables them and starts. Other events are forwarded. It runs on the controller thread with the
// source lock already released, so the calls below can take it.
void AvPlayerState::AutoPlayEventCallback(void* object, AvPlayerEvents event_id, s32 source_id,
                                          void* event_data) {
    auto* self = static_cast<AvPlayerState*>(object);
    if (event_id != AvPlayerEvents::StateReady) {
        DefaultEventCallback(object, event_id, source_id, event_data);
        return;
    }
    const s32 count = self->GetStreamCount();
    if (count <= 0) {
        self->Stop();
        return;
    }
    // Compares at most four characters, so neither code needs a terminator. An empty default
    // language matches no stream.
    const std::string_view language(self->m_default_language,
                                     strnlen(self->m_default_language, 4));
    std::optional<u32> video, audio, text;
    for (u32 index = 0; index < static_cast<u32>(count); ++index) {
        AvPlayerStreamInfo info{};
        if (!self->GetStreamInfo(index, info)) {
            self->Stop();
            return;
        }
        const char* code = info.type == AvPlayerStreamType::TimedText
                               ? info.details.subs.language_code
                               : info.details.video.language_code;
        const bool matches =
            !language.empty() && std::string_view(code, strnlen(code, 4)) == language;
        std::optional<u32>* chosen = nullptr;
        switch (info.type) {
        case AvPlayerStreamType::Video:
            chosen = &video;
            break;
        case AvPlayerStreamType::Audio:
            chosen = &audio;
            break;
        case AvPlayerStreamType::TimedText:
            chosen = &text;
            break;
        default:
            continue;
        }
        // The first stream of a type is the fallback and a language match replaces it. With "eng"
        // wanted and audio streams 1 "fre" and 2 "eng", 1 is chosen first and then 2; without a
        // match it stays 1. Of several matches the last one wins.
        if (!*chosen || matches) {
            *chosen = index;
        }
    }
    for (const auto& index : {video, audio, text}) {
        if (index) {
            self->EnableStream(*index);
        }
    }
    self->Start();
}

bool AvPlayerState::IsControllerThread() const {
    return m_controller_thread_id.load() == std::this_thread::get_id();
}

bool AvPlayerState::IsDeliveringThread() const {
    return m_delivering_thread.load() == std::this_thread::get_id();
}

// For a close called from within a callback, where destroying the player at once would pull it
// from under the running code. On the controller thread its own loop runs the function after the
// current pass; otherwise the outermost EmitEvents does. The caller has to be on one of these two
// threads, or nothing is there to pick it up.
void AvPlayerState::DeferDestruction(std::function<void()> destroy) {
    if (IsControllerThread()) {
        m_deferred_destruction = std::move(destroy);
    } else {
        m_closed_while_delivering = std::move(destroy);
    }
}

void AvPlayerState::StartControllerThread() {
    m_controller_thread.Run([this](std::stop_token stop) { AvControllerThread(stop); });
}

void AvPlayerState::ProcessEvent() {
    std::scoped_lock handler{m_event_handler_mutex};
    std::optional<AvPlayerEvent> event = m_event_queue.Pop();
    if (!event) {
        return;
    }
    switch (event->event) {
    case AvEventType::WarningId: {
        s32 code = event->payload.error;
        // The game gets a pointer to this local, so it is valid only until the callback returns.
        EmitEvent(AvPlayerEvents::WarningId, &code);
        break;
    }
    case AvEventType::AddSource: {
        bool found = false;
        {
            std::unique_lock lock{m_source_mutex};
            found = m_up_source && m_up_source->FindStreams();
        }
        if (found) {
            // The state comes first: a Start made from the Ready callback has to find Ready, or it
            // would try to stop the source beforehand.
            SetState(AvState::Ready);
            EmitEvent(AvPlayerEvents::StateReady);
        } else {
            // Only queues the warning, as this call handles a single event. The game receives it
            // on a later pass, after the state has been set to Error.
            OnWarning(kNoSupportedStreamWarning);
            SetState(AvState::Error);
        }
        break;
    }
    }
}

void AvPlayerState::UpdateBufferingState() {
    // The source's threads may change the state while this decides: every
    // change below is made only from the state read here, so that an error
    // or the end of the file reported meanwhile stays. Only this thread
    // enters Buffering, so a Buffering still current has not changed since.
    const AvState current = m_current_state;
    switch (current) {
    case AvState::EndOfFile: {
        bool send = false;
        {
            std::shared_lock lock{m_source_mutex};
            if (m_up_source && !m_up_source->IsActive()) {
                bool expected = false;
                // The exchange lets one StateStop through per playback. The controller comes by on
                // each idle pass while the state stays EndOfFile, and a later look finds the flag
                // already set.
                send = m_eof_stop_event_sent.compare_exchange_strong(expected, true);
            }
        }
        if (send) {
            EmitEvent(AvPlayerEvents::StateStop);
        }
        break;
    }
    case AvState::Buffering: {
        std::optional<AvPlayerEvents> event;
        {
            std::shared_lock lock{m_source_mutex};
            // Leaving asks for HasFrames(10) while entering needs only HasFrames(0) to fail. The
            // gap keeps the player from switching back and forth with every packet.
            if (m_up_source && m_up_source->HasFrames(10)) {
                // Buffering is entered from Play, which is 4 in the name table, so the test holds
                // and playback goes on with Play.
                const AvState target = static_cast<u32>(m_previous_state.load()) <= 10
                                           ? AvState::Play
                                           : m_previous_state.load();
                if (SetStateFrom(current, target)) {
                    event = StateEvent(target);
                }
            }
        }
        if (event) {
            EmitEvent(*event);
        }
        break;
    }
    case AvState::Play: {
        bool buffering = false;
        {
            std::shared_lock lock{m_source_mutex};
            // The state is changed only after the source has run short, and the event below is
            // sent only if that change was accepted.
            buffering = m_up_source && !m_up_source->HasFrames(0) &&
                        SetStateFrom(current, AvState::Buffering);
        }
        if (buffering) {
            EmitEvent(AvPlayerEvents::StateBuffering);
        }
        break;
    }
    default:
        break;
    }
}

void AvPlayerState::AvControllerThread(std::stop_token stop) {
    Common::SetCurrentThreadName("Kestrum:AvController");
    // Stored before any event is handled: a callback that closes the player is recognised as being
    // on this thread by this id.
    m_controller_thread_id = std::this_thread::get_id();
    while (!stop.stop_requested()) {
        // Queued events go first, without a pause between them. Buffering and the end of the file
        // are looked at only when the queue is empty, after a sleep of 5 ms.
        if (m_event_queue.Size() != 0) {
            ProcessEvent();
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            UpdateBufferingState();
        }
        if (m_deferred_destruction) {
            // The game closed the player from a callback on this thread: the
            // destruction cannot join this thread, so it runs here, detached.
            m_controller_thread.Take().detach();
            // Taken out of the member before it runs, as the player is gone afterwards. The return
            // must follow directly, since even the loop's queue no longer exists.
            std::function<void()> destroy = std::move(m_deferred_destruction);
            destroy();
            return;
        }
    }
}

} // namespace Libraries::AvPlayer
