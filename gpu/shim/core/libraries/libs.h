#pragma once

// The guest entry wrapper: gives a host function of the graphics and media
// libraries to the game. The guest ABI is the host's (System V), so the
// wrapper only forwards; its one job is to keep host exceptions out of guest
// frames and answer a fixed result instead.

#include <cstdio>
#include <exception>
#include <type_traits>

#include "common/types.h"

namespace Core::Loader {

template <auto F, typename Signature>
struct GuestEntry;

template <auto F, typename R, typename... Args>
struct GuestEntry<F, R (*)(Args...)> {
    static R Call(Args... args) {
        try {
            return F(args...);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "HLE: host exception in %s: %s\n", __PRETTY_FUNCTION__, e.what());
        } catch (...) {
            std::fprintf(stderr, "HLE: host exception in %s\n", __PRETTY_FUNCTION__);
        }
        return Fallback();
    }

private:
    // What the game sees when the host function threw.
    static R Fallback() {
        if constexpr (std::is_void_v<R>) {
            return;
        } else if constexpr (std::is_same_v<R, bool>) {
            return false;
        } else if constexpr (std::is_same_v<R, s32>) {
            return static_cast<s32>(0x80020005u);
        } else if constexpr (std::is_same_v<R, u32> || std::is_same_v<R, u64>) {
            return 0;
        } else if constexpr (std::is_pointer_v<R>) {
            return nullptr;
        } else {
            static_assert(sizeof(R) == 0, "no fallback result for this result type");
        }
    }
};

// The guest-callable address of F.
template <auto F>
u64 GuestEntryAddress() {
    return reinterpret_cast<u64>(&GuestEntry<F, decltype(F)>::Call);
}

} // namespace Core::Loader
