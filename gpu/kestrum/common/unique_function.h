/*
 * Hides the callable's type behind a heap-allocated base class, so a call goes through one virtual
 * function, and moving or destroying the wrapper follows its unique_ptr.
 */
#pragma once

// A move-only callable: holds lambdas that own move-only state, which
// std::function cannot.

#include <memory>
#include <type_traits>
#include <utility>

namespace Common {

template <typename Result, typename... Args>
class UniqueFunction {
public:
    UniqueFunction() = default;

    // The constraint leaves construction from another UniqueFunction to the move constructor;
    // without it, a wrapper could end up wrapped inside another.
    template <typename F>
        requires(!std::is_same_v<std::decay_t<F>, UniqueFunction>)
    UniqueFunction(F&& function)
        : callable{std::make_unique<Callable<std::decay_t<F>>>(std::forward<F>(function))} {}

    // Needs a non-empty wrapper: after default construction or after being moved from, callable is
    // null and must not be called.
    Result operator()(Args... args) const {
        return (*callable)(std::forward<Args>(args)...);
    }

    explicit operator bool() const {
        return callable != nullptr;
    }

private:
    struct CallableBase {
        virtual ~CallableBase() = default;
        virtual Result operator()(Args... args) = 0;
    };

    template <typename F>
    struct Callable final : CallableBase {
        explicit Callable(F&& f) : function{std::move(f)} {}
        explicit Callable(const F& f) : function{f} {}
        Result operator()(Args... args) override {
            return function(std::forward<Args>(args)...);
        }
        F function;
    };

    std::unique_ptr<CallableBase> callable;
};

} // namespace Common
