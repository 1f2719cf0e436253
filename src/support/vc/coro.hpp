// Coroutines written in C++ that the interpreter and asyncio take as
// coroutines: `async def` functions, `await` and `async with`.
//
// A body is a C++20 coroutine returning vc::Async.  Inside it, `co_await`
// takes any object that Python's `await` accepts (or another vc::Async) and
// gives its result; an error raised by the awaited object comes out of the
// `co_await` expression as py::error_already_set, so a C++ try/catch is the
// body's try/except.  `co_return` gives the coroutine's value.
//
//     vc::Async body(vc::AsyncCall c) {
//         py::object r = co_await vc::call(vc::attr(c.g()["asyncio"], "sleep"), {c[0]});
//         co_return r;
//     }
//     vc::def_async(globals, {"nap", {vc::arg("delay")}}, body);
//
// Calling the function binds its arguments and returns a coroutine object;
// nothing of the body runs until that object is awaited, sent to or run as
// a task.  The object speaks the coroutine protocol exactly (send, throw,
// close, __await__, the "never awaited" warning, close on finalisation), so
// asyncio.iscoroutine() is true of it and asyncio.run(), await and
// create_task() take it.  Cancellation, KeyboardInterrupt and SystemExit
// travel through a body like any other error: catch them only where a
// Python body would (see vc::is_exception).
//
// A C++ body cannot await inside a catch block, so the statements of an
// `except` block are written after it, on the error kept from it, inside a
// handling scope:
//
//     std::optional<py::error_already_set> failure;
//     try { ... } catch (py::error_already_set& e) { failure.emplace(std::move(e)); }
//     if (failure) {
//         auto handling = co_await vc::handling(*failure);
//         ...  // sys.exception() is the error; what is raised here chains onto it
//     }
//
// The coroutine keeps its handled exception as a Python coroutine does: it
// is in force while the body runs (from each resume to the next suspend or
// the end), the caller's is untouched, and an error sent in by throw() or
// close() takes it as its __context__.
#pragma once

#include "vc/function.hpp"

#include <coroutine>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace vc {

class AsyncCall;

namespace detail {
struct Driver;
struct AwaitPython;
struct AwaitAsync;
struct DriverTag {};
struct DriverNow {
    Driver* driver;
    bool await_ready() const noexcept { return true; }
    void await_suspend(std::coroutine_handle<>) noexcept {}
    Driver* await_resume() const noexcept { return driver; }
};
struct HandlingTag {
    PyObject* exc;
};
struct HandlingNow;
}  // namespace detail

// While alive, the exception given to vc::handling() is the one the
// coroutine is handling (see above).  Scopes nest; the one before is back
// when a scope ends.
class [[nodiscard]] AsyncHandling {
public:
    AsyncHandling(AsyncHandling&& other) noexcept : driver_(std::exchange(other.driver_, nullptr)) {}
    AsyncHandling(const AsyncHandling&) = delete;
    AsyncHandling& operator=(const AsyncHandling&) = delete;
    AsyncHandling& operator=(AsyncHandling&&) = delete;
    ~AsyncHandling();

private:
    friend struct detail::HandlingNow;
    AsyncHandling(detail::Driver* driver, py::handle exc);
    detail::Driver* driver_;
};

// co_await vc::handling(exc): a scope in which `exc` is being handled.
inline detail::HandlingTag handling(py::handle exc) noexcept { return {exc.ptr()}; }
inline detail::HandlingTag handling(const py::error_already_set& caught) { return {caught_exception(caught).ptr()}; }

namespace detail {
struct HandlingNow {
    Driver* driver;
    PyObject* exc;
    bool await_ready() const noexcept { return true; }
    void await_suspend(std::coroutine_handle<>) noexcept {}
    AsyncHandling await_resume() const { return AsyncHandling(driver, exc); }
};
}  // namespace detail

class [[nodiscard]] Async {
public:
    struct promise_type {
        detail::Driver* driver = nullptr;
        std::coroutine_handle<> continuation;  // the awaiting body; null for the outermost
        py::object value;
        std::exception_ptr error;
        // The bound arguments of an `async def` body, as its frame holds
        // them (shown to the garbage collector).
        const AsyncCall* call = nullptr;

        promise_type() = default;
        template <class... Params>
        explicit promise_type(Params&... params) noexcept {
            (note(params), ...);
        }
        template <class T>
        void note(T& param) noexcept {
            if constexpr (std::is_same_v<std::remove_cv_t<T>, AsyncCall>) call = &param;
        }

        Async get_return_object() noexcept { return Async(handle_type::from_promise(*this)); }
        std::suspend_always initial_suspend() noexcept { return {}; }
        struct Final {
            bool await_ready() noexcept { return false; }
            std::coroutine_handle<> await_suspend(std::coroutine_handle<promise_type> h) noexcept {
                std::coroutine_handle<> next = h.promise().continuation;
                return next ? next : std::noop_coroutine();
            }
            void await_resume() noexcept {}
        };
        Final final_suspend() noexcept { return {}; }
        void return_value(py::object v) { value = std::move(v); }
        void unhandled_exception() noexcept { error = std::current_exception(); }

        // co_await <Python awaitable>
        detail::AwaitPython await_transform(py::object awaitable);
        // co_await <Async>
        detail::AwaitAsync await_transform(Async&& child);
        // co_await detail::DriverTag{}: the driver running this body, at once.
        detail::DriverNow await_transform(detail::DriverTag) noexcept { return {driver}; }
        // co_await vc::handling(exc)
        detail::HandlingNow await_transform(detail::HandlingTag tag) noexcept { return {driver, tag.exc}; }
    };
    using handle_type = std::coroutine_handle<promise_type>;

    Async(Async&& other) noexcept : h_(std::exchange(other.h_, {})) {}
    Async& operator=(Async&& other) noexcept {
        if (this != &other) {
            reset();
            h_ = std::exchange(other.h_, {});
        }
        return *this;
    }
    Async(const Async&) = delete;
    Async& operator=(const Async&) = delete;
    ~Async() { reset(); }

    handle_type handle() const noexcept { return h_; }
    explicit operator bool() const noexcept { return static_cast<bool>(h_); }
    // Destroys the frame (running the destructors of its locals).
    void reset() noexcept {
        if (h_) std::exchange(h_, {}).destroy();
    }

private:
    explicit Async(handle_type h) noexcept : h_(h) {}
    handle_type h_;
};

namespace detail {

// Awaiting a Python object: the iterator that `await` drives, and its
// outcome once the driver has run it to the end.
struct AwaitPython {
    explicit AwaitPython(py::object awaitable);
    py::object iter;
    py::object result;
    std::optional<py::error_already_set> error;

    bool await_ready() const noexcept { return false; }
    void await_suspend(Async::handle_type h) noexcept;
    py::object await_resume();
};

// Shows the garbage collector the objects that a body's frame holds across
// its awaits (C++ locals are otherwise invisible to it, so a reference cycle
// through them, such as task -> coroutine -> session -> ... -> task, could
// never be collected).  Each slot must own the reference it holds; the
// registration lasts as long as this object.
class Held {
public:
    Held(Driver* driver, std::initializer_list<const py::object*> slots);
    ~Held();
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

private:
    Driver* driver_;
    std::vector<const py::object*> slots_;
};

struct AwaitAsync {
    Async child;
    bool await_ready() const noexcept { return false; }
    std::coroutine_handle<> await_suspend(Async::handle_type parent) noexcept;
    py::object await_resume();
};

}  // namespace detail

inline detail::AwaitPython Async::promise_type::await_transform(py::object awaitable) {
    return detail::AwaitPython(std::move(awaitable));
}
inline detail::AwaitAsync Async::promise_type::await_transform(Async&& child) {
    return detail::AwaitAsync{std::move(child)};
}

// The iterator that `await obj` drives (the interpreter's own rules and
// errors: a coroutine itself, else what __await__ returns).
py::object awaitable_iter(py::handle obj);

// `async with manager as value: return await body(value)`.  __aexit__ is
// awaited on every way out of the block, errors of every kind included, and
// may suppress the error; the result is then a null object (the code after
// the block runs next), else the body's value.
Async async_with(py::object manager, std::function<Async(py::handle)> body);

// What an `async def` body receives: its bound arguments in parameter order
// (defaults filled in), owned for as long as the coroutine lives, and its
// module's globals.
class AsyncCall {
public:
    const py::tuple& args() const { return args_; }
    AsyncCall(py::tuple args, Globals globals) : args_(std::move(args)), globals_(std::move(globals)) {}
    py::handle operator[](size_t i) const { return PyTuple_GET_ITEM(args_.ptr(), static_cast<Py_ssize_t>(i)); }
    size_t size() const { return static_cast<size_t>(PyTuple_GET_SIZE(args_.ptr())); }
    const Globals& g() const { return globals_; }

private:
    py::tuple args_;
    Globals globals_;
};

// A plain function, so that nothing it captures can go away while one of
// its coroutines is pending.
using AsyncBody = Async (*)(AsyncCall);

// A coroutine object that runs `body` when it is awaited; `name` and
// `qualname` are its __name__ and __qualname__.
py::object make_coroutine(Async body, py::handle name, py::handle qualname);

// `async def`: a function (see make_function) whose call binds the
// arguments and returns a coroutine object running body(call).  It is
// marked as a coroutine function where the interpreter offers a way:
// inspect.markcoroutinefunction() (3.12 and later), else the marker that
// asyncio.iscoroutinefunction() looks for.
py::object make_coroutine_function(const py::dict& globals, FunctionSpec decl, AsyncBody body);

// Makes the function and binds it in `globals` under its name.
py::object def_async(const py::dict& globals, FunctionSpec decl, AsyncBody body);

}  // namespace vc
