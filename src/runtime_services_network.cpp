// Network, network control, SSL and HTTP, voice, microphone, mouse, disc map
// and the other offline families: the network is down and stays down.

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "runtime_guest_pointer.h"
#include "runtime_host.h"
#include "runtime_services_internal.h"
#include "win32_compat.h"

namespace {

// Two kinds of error value live here: the small positive numbers are stored in net_errno for the
// guest to read, while the negative ones, written in hexadecimal, are what the calls return or
// write as a result.
constexpr int32_t kNetErrAfNoSupport = 47;
constexpr int32_t kNetErrUnreachable = 51;
constexpr int32_t kNetErrFamily = int32_t(0x80410116);
constexpr int32_t kNetErrSocket = int32_t(0x80410133);
constexpr int32_t kNetCtlErrArgument = int32_t(0x80412107);
constexpr int32_t kNetCtlErrNotConnected = int32_t(0x80412108);
constexpr int32_t kHttpErrOffline = int32_t(0x80431063);
constexpr int32_t kHttpErrArgument = int32_t(0x80431077);
constexpr int32_t kVoiceErrArgument = int32_t(0x8029000B);
constexpr int32_t kAudioInErrUnavailable = int32_t(0x80260109);
constexpr int32_t kMouseErrArgument = int32_t(0x80DF0001);
constexpr int32_t kDiscMapErrNoEntry = int32_t(0x81100004);
constexpr int32_t kSharePlayErrNotConnected = int32_t(0x80AF0001);
constexpr int32_t kNetErrFault = 14;
constexpr int32_t kNetErrFaultCode = int32_t(0x8041010E);
constexpr int kAddressFamilyInet = 2;
// The longest text of an IPv4 address and its zero.
constexpr size_t kInetTextBytes = 16;

// One process-wide error location: the guest holds its address.
std::atomic<int32_t> net_errno{0};
// The guest reads this address as a plain 32-bit integer, so the atomic must be exactly that size
// and work without a separate lock.
static_assert(sizeof(net_errno) == sizeof(int32_t) && std::atomic<int32_t>::is_always_lock_free);

// Each counter allows six lines of its own, so one busy function cannot use up another's output.
// All calls served by net_socket_call share socket_diag.
ServicesDiag socket_diag;
ServicesDiag netctl_state_diag;
ServicesDiag netctl_register_diag;
ServicesDiag netctl_check_diag;
ServicesDiag http_create_diag;
ServicesDiag http_wait_diag;

// Hands out the address of the atomic itself, which lives as long as the process. There is one for
// all threads, so a failure on one thread replaces the number another has not read yet.
void* net_errno_location() {
    return &net_errno;
}

// Swapping is its own inverse, so one function serves both directions: 0x1234 becomes 0x3412, and
// a second call restores it. The swap is unconditional, which fits little-endian x86-64.
uint16_t net_swap16(uint16_t value) {
    return __builtin_bswap16(value);
}

uint32_t net_swap32(uint32_t value) {
    return __builtin_bswap32(value);
}

// The family is tested before either pointer, so an unsupported family fails with 47 in net_errno
// even when the pointers are bad. A parse failure returns whatever runtime_win_inet_pton4 gives,
// and net_errno is not set here.
int32_t net_inet_pton(int32_t family, const char* text, void* out) {
    if (family != kAddressFamilyInet) {
        net_errno.store(kNetErrAfNoSupport, std::memory_order_relaxed);
        return kNetErrFamily;
    }
    // A valid text ends within 16 bytes; a longer one is read no further
    // and fails as text that is no address.
    char bounded[kInetTextBytes + 1] = {};
    if (!runtime_guest_check_string("sceNetInetPton", text, kInetTextBytes) ||
        !runtime_guest_check("sceNetInetPton", out, 4, GuestAccess::Write)) {
        net_errno.store(kNetErrFault, std::memory_order_relaxed);
        return kNetErrFaultCode;
    }
    std::memcpy(bounded, text, strnlen(text, kInetTextBytes));
    return runtime_win_inet_pton4(bounded, out);
}

const char* net_inet_ntop(int32_t family, const void* address, char* out, uint32_t size) {
    if (family != kAddressFamilyInet) {
        net_errno.store(kNetErrAfNoSupport, std::memory_order_relaxed);
        return nullptr;
    }
    // The output check covers at most 16 bytes, all that an IPv4 text can need. A guest that
    // passes a size of 64 is therefore not refused because of memory beyond the text.
    if (!runtime_guest_check("sceNetInetNtop", address, 4, GuestAccess::Read) ||
        !runtime_guest_check("sceNetInetNtop", out, std::min<uint64_t>(size, kInetTextBytes),
                             GuestAccess::Write)) {
        net_errno.store(kNetErrFault, std::memory_order_relaxed);
        return nullptr;
    }
    return runtime_win_inet_ntop4(address, out, size);
}

// Shared by the socket rows and by the epoll and resolver rows that would need a network. It
// declares no parameters, so the guest's arguments are not read and its buffers stay untouched;
// the guest gets the error code and finds 51 in net_errno.
int32_t net_socket_call() {
    services_diag(socket_diag, "DIAG: socket call -> ENETUNREACH\n");
    net_errno.store(kNetErrUnreachable, std::memory_order_relaxed);
    return kNetErrSocket;
}

int32_t netctl_init() {
    services_print("NetCtl initialized (offline)");
    return 0;
}

int32_t netctl_state(int32_t* state) {
    services_diag(netctl_state_diag, "DIAG: sceNetCtlGetState polled\n");
    // Offline: the state is always 0, and storing it is the check.
    if (state == nullptr ||
        !runtime_guest_check_store("sceNetCtlGetState", state, sizeof *state, int32_t{0})) {
        return kNetCtlErrArgument;
    }
    return 0;
}

// Fails without writing, so the guest's info buffer keeps its old contents.
int32_t netctl_info() {
    return kNetCtlErrNotConnected;
}

// The call itself succeeds and the offline error travels through the pointer. A null pointer is
// accepted as a request for nothing.
int32_t netctl_result(int32_t, int32_t* result) {
    if (result == nullptr) {
        return 0;
    }
    if (!runtime_guest_check_out("sceNetCtlGetResult", result)) {
        return kNetCtlErrArgument;
    }
    *result = kNetCtlErrNotConnected;
    return 0;
}

// The callback and its argument are not kept, so the function is never called back. The guest only
// receives an identifier, which the unregister row accepts without looking at it.
int32_t netctl_register_callback(void*, void*, int32_t* id) {
    services_diag(netctl_register_diag, "DIAG: sceNetCtlRegisterCallback registered\n");
    if (id == nullptr || !runtime_guest_check_out("sceNetCtlRegisterCallback", id)) {
        return kNetCtlErrArgument;
    }
    *id = services_new_id();
    return 0;
}

// Has nothing to deliver, since registration stores no callback; the guest may call it every frame
// at little cost.
int32_t netctl_check_callback() {
    services_diag(netctl_check_diag, "DIAG: sceNetCtlCheckCallback pumped\n");
    return 0;
}

// Fills bytes 4 to 15 with 0, 3 and 0, so the 3 lands at offset 8. The first 4 bytes are checked
// but left as the guest set them.
int32_t netctl_nat_info(uint8_t* info) {
    if (info == nullptr || !runtime_guest_check("sceNetCtlGetNatInfo", info, 16, GuestAccess::Write)) {
        return kNetCtlErrArgument;
    }
    const uint32_t values[3] = {0, 3, 0};
    std::memcpy(info + 4, values, sizeof values);
    return 0;
}

// Templates, connections and requests are all bare identifiers with no record behind them, which
// is why the delete and set rows can simply succeed. The missing network shows only when a request
// is sent or its response is read.
int32_t http_create() {
    services_diag(http_create_diag, "DIAG: HTTP object created\n");
    return services_new_id();
}

// Answers the send and each call that reads a response, so a guest that ignores the failed send
// meets the same error again.
int32_t http_offline() {
    return kHttpErrOffline;
}

// The handle is 64 bits wide, unlike the other identifiers, and is offset by 256: identifier 1
// becomes 257.
int32_t http_create_epoll(int32_t, uint64_t* handle) {
    if (handle == nullptr || !runtime_guest_check_out("sceHttpCreateEpoll", handle)) {
        return kHttpErrArgument;
    }
    *handle = static_cast<uint64_t>(services_new_id()) + 256;
    return 0;
}

int32_t http_wait_request(uint64_t, void*, int32_t, int32_t timeout_us) {
    services_diag(http_wait_diag, "DIAG: HTTP wait polled (returns no events)\n");
    // Sleeps the full timeout, because no event can arrive; returning at once would turn a guest's
    // wait loop into a busy loop. The value is widened before the multiplication, since 3,000,000
    // microseconds already exceed 32 bits as nanoseconds. A zero or negative timeout returns
    // immediately.
    if (timeout_us > 0) {
        host_sleep_until_ns(host_ns_add(host_monotonic_ns(), uint64_t(timeout_us) * 1000));
    }
    return 0;
}

int32_t voice_create_port(void*, int32_t* port) {
    if (port == nullptr || !runtime_guest_check_out("sceVoiceCreatePort", port)) {
        return kVoiceErrArgument;
    }
    *port = services_new_id();
    return 0;
}

// Port numbers are not verified: any port gets the same 40 zero bytes.
int32_t voice_port_info(int32_t, void* info) {
    if (info == nullptr || !runtime_guest_check("sceVoiceGetPortInfo", info, 40, GuestAccess::Write)) {
        return kVoiceErrArgument;
    }
    std::memset(info, 0, 40);
    return 0;
}

// A size of 0 with a successful return tells the guest that no voice data is waiting. The data
// buffer is not touched, and a null size is accepted.
int32_t voice_read(int32_t, void*, uint32_t* size) {
    if (size == nullptr) {
        return 0;
    }
    if (!runtime_guest_check_out("sceVoiceReadFromOPort", size)) {
        return kVoiceErrArgument;
    }
    *size = 0;
    return 0;
}

// Open, input and close all fail alike, so the guest never obtains a handle for audio input.
int32_t audio_in_unavailable() {
    return kAudioInErrUnavailable;
}

// Writes one zeroed record of 40 bytes and returns 1, however many the guest asks for, so only the
// first record's memory needs to be checked.
int32_t mouse_read(int32_t, void* data, int32_t count) {
    if (data == nullptr || count <= 0 ||
        !runtime_guest_check("sceMouseRead", data, 40, GuestAccess::Write)) {
        return kMouseErrArgument;
    }
    std::memset(data, 0, 40);
    return 1;
}

int32_t disc_map_no_entry() {
    return kDiscMapErrNoEntry;
}

// Only prints: the handler is neither stored nor called, though the guest is told that
// registration succeeded.
int32_t coredump_register() {
    services_print("Coredump: registered custom crash handler (OK)");
    return 0;
}

int32_t live_streaming_init() {
    services_print("GameLiveStreaming initialized (offline)");
    return 0;
}

int32_t share_play_init() {
    services_print("SharePlay initialized (offline)");
    return 0;
}

int32_t share_play_connection() {
    return kSharePlayErrNotConnected;
}

// Takes the function's address, so signatures may differ from row to row; nothing here compares
// them with what the guest passes, and each function must match its import's arguments itself.
#define ROW(name, function) {name, runtime_export_address(&function)}

// Creating calls with no output pointer use services_new_id directly, and their destroy
// counterparts use services_ok because no object exists to release. Where an import returns its
// handle through a pointer, it needs a function of its own, such as voice_create_port.
const runtime_export network_rows[] = {
    ROW("sceNetInit", services_ok),
    ROW("sceNetTerm", services_ok),
    ROW("sceNetPoolDestroy", services_ok),
    ROW("sceNetEpollDestroy", services_ok),
    ROW("sceNetResolverDestroy", services_ok),
    ROW("sceNetErrnoLoc", net_errno_location),
    ROW("sceNetPoolCreate", services_new_id),
    ROW("sceNetEpollCreate", services_new_id),
    ROW("sceNetResolverCreate", services_new_id),
    ROW("sceNetHtons", net_swap16),
    ROW("sceNetNtohs", net_swap16),
    ROW("sceNetHtonl", net_swap32),
    ROW("sceNetNtohl", net_swap32),
    ROW("sceNetInetPton", net_inet_pton),
    ROW("sceNetInetNtop", net_inet_ntop),
    ROW("sceNetSocket", net_socket_call),
    ROW("sceNetConnect", net_socket_call),
    ROW("sceNetBind", net_socket_call),
    ROW("sceNetListen", net_socket_call),
    ROW("sceNetAccept", net_socket_call),
    ROW("sceNetSend", net_socket_call),
    ROW("sceNetSendto", net_socket_call),
    ROW("sceNetRecv", net_socket_call),
    ROW("sceNetRecvfrom", net_socket_call),
    ROW("sceNetSetsockopt", net_socket_call),
    ROW("sceNetGetsockopt", net_socket_call),
    ROW("sceNetGetsockname", net_socket_call),
    ROW("sceNetShutdown", net_socket_call),
    ROW("sceNetSocketClose", net_socket_call),
    ROW("sceNetSocketAbort", net_socket_call),
    ROW("sceNetEpollControl", net_socket_call),
    ROW("sceNetEpollWait", net_socket_call),
    ROW("sceNetEpollAbort", net_socket_call),
    ROW("sceNetResolverStartNtoa", net_socket_call),
    ROW("sceNetResolverStartAton", net_socket_call),
    ROW("sceNetCtlInit", netctl_init),
    ROW("sceNetCtlTerm", services_ok),
    ROW("sceNetCtlUnregisterCallback", services_ok),
    ROW("sceNetCtlGetState", netctl_state),
    ROW("sceNetCtlGetInfo", netctl_info),
    ROW("sceNetCtlGetResult", netctl_result),
    ROW("sceNetCtlRegisterCallback", netctl_register_callback),
    ROW("sceNetCtlCheckCallback", netctl_check_callback),
    ROW("sceNetCtlGetNatInfo", netctl_nat_info),
    ROW("sceSslInit", services_new_id),
    ROW("sceHttpInit", services_new_id),
    ROW("sceSslTerm", services_ok),
    ROW("sceHttpTerm", services_ok),
    ROW("sceHttpDeleteTemplate", services_ok),
    ROW("sceHttpSetNonblock", services_ok),
    ROW("sceHttpSetConnectTimeOut", services_ok),
    ROW("sceHttpsEnableOption", services_ok),
    ROW("sceHttpsDisableOption", services_ok),
    ROW("sceHttpAddRequestHeader", services_ok),
    ROW("sceHttpSetRequestContentLength", services_ok),
    ROW("sceHttpDeleteConnection", services_ok),
    ROW("sceHttpDeleteRequest", services_ok),
    ROW("sceHttpAbortWaitRequest", services_ok),
    ROW("sceHttpDestroyEpoll", services_ok),
    ROW("sceHttpSetEpoll", services_ok),
    ROW("sceHttpUnsetEpoll", services_ok),
    ROW("sceHttpCreateTemplate", http_create),
    ROW("sceHttpCreateConnectionWithURL", http_create),
    ROW("sceHttpCreateRequestWithURL", http_create),
    ROW("sceHttpSendRequest", http_offline),
    ROW("sceHttpGetStatusCode", http_offline),
    ROW("sceHttpGetResponseContentLength", http_offline),
    ROW("sceHttpReadData", http_offline),
    ROW("sceHttpCreateEpoll", http_create_epoll),
    ROW("sceHttpWaitRequest", http_wait_request),
    ROW("sceVoiceInit", services_ok),
    ROW("sceVoiceEnd", services_ok),
    ROW("sceVoiceDeletePort", services_ok),
    ROW("sceVoiceConnectIPortToOPort", services_ok),
    ROW("sceVoiceDisconnectIPortFromOPort", services_ok),
    ROW("sceVoiceStart", services_ok),
    ROW("sceVoiceStop", services_ok),
    ROW("sceVoiceWriteToIPort", services_ok),
    ROW("sceVoiceCreatePort", voice_create_port),
    ROW("sceVoiceGetPortInfo", voice_port_info),
    ROW("sceVoiceReadFromOPort", voice_read),
    ROW("sceAudioInOpen", audio_in_unavailable),
    ROW("sceAudioInInput", audio_in_unavailable),
    ROW("sceAudioInClose", audio_in_unavailable),
    ROW("sceMouseInit", services_ok),
    ROW("sceMouseClose", services_ok),
    ROW("sceMouseOpen", services_new_id),
    ROW("sceMouseRead", mouse_read),
    ROW("sceDiscMapIsRequestOnHDD", disc_map_no_entry),
    ROW("sceDiscMap_8A828CAEE7EDD5E9", disc_map_no_entry),
    ROW("sceCoredumpRegisterCoredumpHandler", coredump_register),
    ROW("sceCoredumpAttachMemoryRegionAsUserFile", services_ok),
    ROW("sceCoredumpAttachUserFile", services_ok),
    ROW("sceCoredumpGetStopInfoCpu", services_ok),
    ROW("sceCoredumpGetStopInfoGpu", services_ok),
    ROW("sceCoredumpGetThreadContextInfo", services_ok),
    ROW("sceCoredumpWriteUserData", services_ok),
    ROW("sceGameLiveStreamingInitialize", live_streaming_init),
    ROW("sceGameLiveStreamingEnableLiveStreaming", services_ok),
    ROW("sceGameLiveStreamingTerminate", services_ok),
    ROW("sceScreenShotEnable", services_ok),
    ROW("sceScreenShotDisable", services_ok),
    ROW("sceSharePlayInitialize", share_play_init),
    ROW("sceSharePlayTerminate", services_ok),
    ROW("sceSharePlaySetProhibition", services_ok),
    ROW("sceSharePlayGetCurrentConnectionInfo", share_play_connection),
};

#undef ROW

}  // namespace

// The table is local to this file; this is how the resolver reaches it.
ServicesRows services_network_rows() {
    return services_rows(network_rows);
}
