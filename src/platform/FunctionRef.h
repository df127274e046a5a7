// A non-owning reference to a callable, for callbacks that do not outlive the call they are
// passed to. Copying it copies the reference; it never allocates. An empty one is false.
#pragma once
#include <concepts>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

template <typename Signature>
class FunctionRef;

template <typename R, typename... Args>
class FunctionRef<R(Args...)> {
public:
    FunctionRef() = default;
    FunctionRef(std::nullptr_t) {}
    template <typename F>
        requires(!std::same_as<std::remove_cvref_t<F>, FunctionRef> && std::is_invocable_r_v<R, F &, Args...>)
    FunctionRef(F &&f)
        : object_(const_cast<void *>(static_cast<const void *>(std::addressof(f)))),
          call_([](void *o, Args... args) -> R {
              return std::invoke(*static_cast<std::remove_reference_t<F> *>(o), std::forward<Args>(args)...);
          })
    {
    }

    explicit operator bool() const { return call_ != nullptr; }
    R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

private:
    void *object_ = nullptr;
    R (*call_)(void *, Args...) = nullptr;
};
