// A reference to a callable, for a function that calls it before it returns
// and keeps nothing of it: no copy of the callable and no allocation, as a
// std::function would make. The callable must outlive the call it is
// passed to.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace vqx {

template <class Signature>
class FunctionRef;

template <class R, class... Args>
class FunctionRef<R(Args...)> {
public:
    template <class F,
              class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, FunctionRef>
                                       && std::is_invocable_r_v<R, F&, Args...>>>
    FunctionRef(F&& callable) noexcept
        : mCallable(const_cast<void*>(static_cast<const void*>(std::addressof(callable))))
        , mCall([](void* callable, Args... args) -> R {
            return (*static_cast<std::remove_reference_t<F>*>(callable))(std::forward<Args>(args)...);
        })
    {
    }

    R operator()(Args... args) const { return mCall(mCallable, std::forward<Args>(args)...); }

private:
    void* mCallable;
    R (*mCall)(void*, Args...);
};

} // namespace vqx
