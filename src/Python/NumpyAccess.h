#pragma once
// A module's access to NumPy, set up so that the interpreter may exit while a daemon thread
// makes its first array conversion.
//
// The binding library looks NumPy's C interface up once per module, at the module's first use of
// NumPy. While it does, it releases the interpreter lock (so that a second thread may wait for
// the first), and it takes the lock back in a destructor. While the interpreter exits, a thread
// other than the exiting one that takes the lock back is ended there by a forced unwinding, which
// through a destructor becomes std::terminate: a daemon thread inside that set-up when the
// interpreter exits would end the process with an abort. Loading the module does not import
// NumPy, so the set-up cannot always be made at import. Instead:
//
// - At import, the set-up is made at once when NumPy is already imported.
// - Every use of NumPy by a call goes through prepare_numpy_access first, which imports NumPy in
//   the plain flow of the call (a thread ended there unwinds normally) and counts the threads
//   inside the set-up.
// - A function that runs when the interpreter begins to exit, before daemon threads can be ended,
//   waits with the lock released until no thread is inside the set-up, then makes the set-up
//   itself when NumPy is imported by then, so that no later call needs it. A thread other than
//   the exiting one that would begin the set-up after the exit began waits without the lock
//   until the set-up is made or the interpreter ends it (as it takes the lock back, in the plain
//   flow of the call).
//
// Each module has its own copy of all this, as it has its own copy of the binding library's
// NumPy access.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <unistd.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include <atomic>
#include <chrono>
#include <exception>
#include <thread>

namespace Arvane3 {

namespace numpy_access {

struct State {
    /// The binding library's NumPy access is set up; it stays so, in children made by fork() too.
    /// Read without the interpreter lock by a thread that waits for it.
    std::atomic<bool> ready{false};
    /// The process that the fields below belong to.
    pid_t pid = 0;
    /// Threads inside the set-up (changed with the interpreter lock held, except while a thread
    /// is ended).
    std::atomic<int> inside{0};
    /// The interpreter has begun to exit, on the thread `exiting_thread`.
    bool exit_began = false;
    unsigned long exiting_thread = 0;
};

/// The module's state (constant-initialised, never destroyed).
inline State &state() {
    static State module_state;
    return module_state;
}

/// The module's state for the calling process: in a child made by fork(), the threads of the
/// parent that were inside the set-up, and the parent's exit, are not the child's. Called with the
/// interpreter lock held.
inline State &process_state() {
    State &s = state();
    const pid_t pid = getpid();
    if (s.pid != pid) {
        s.pid = pid;
        s.inside = 0;
        s.exit_began = false;
        s.exiting_thread = 0;
    }
    return s;
}

/// Whether the interpreter ends every thread but the exiting one that takes the lock back. Read
/// without the interpreter lock.
inline bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

/// Whether NumPy has been imported completely (not merely begun to be). Imports nothing.
inline bool numpy_imported() {
    PyObject *found = PyDict_GetItemString(PyImport_GetModuleDict(), "numpy");
    if (found == nullptr || found == Py_None) return false;
    const auto numpy = pybind11::reinterpret_borrow<pybind11::object>(found);
    try {
        const pybind11::object spec = pybind11::getattr(numpy, "__spec__", pybind11::none());
        if (spec.is_none()) return true;
        const pybind11::object initializing = pybind11::getattr(spec, "_initializing", pybind11::bool_(false));
        return !pybind11::bool_(initializing);
    } catch (const pybind11::error_already_set &) {
        return false;
    }
}

/// Counts the calling thread inside the set-up while it lives.
class Inside {
public:
    explicit Inside(State &s) : s_(s) { ++s_.inside; }
    ~Inside() { --s_.inside; }
    Inside(const Inside &) = delete;
    Inside &operator=(const Inside &) = delete;

private:
    State &s_;
};

/// How long a thread that would begin the set-up after the exit began waits for the set-up or for
/// its end. Only a function run at exit that waits for that very thread keeps the interpreter
/// from ending it that long; the thread then goes on with its call.
constexpr std::chrono::seconds exit_wait_limit{10};

/// Waits with the interpreter lock released until the exiting thread has made the set-up, or the
/// interpreter, exiting, ends this thread as it takes the lock back (in the plain flow, so the
/// thread's stack unwinds), or until the limit.
inline void wait_while_exiting(const State &s) {
    PyThreadState *const saved = PyEval_SaveThread();
    const auto until = std::chrono::steady_clock::now() + exit_wait_limit;
    while (!s.ready && !interpreter_finalizing() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer does not follow the forced unwinding that may end the thread here: the
    // redzones of the frames it leaves would stay marked under the destructors run on the way up.
    __asan_handle_no_return();
#endif
    PyEval_RestoreThread(saved);
}

} // namespace numpy_access

/// Sets the binding library's NumPy access of this module up, unless it is (see the file
/// comment). Called with the interpreter lock held, before a call first uses NumPy. Raises what
/// importing NumPy raises (ImportError when it is missing).
inline void prepare_numpy_access() {
    if (numpy_access::state().ready) return;
    numpy_access::State *const s = &numpy_access::process_state();
    if (s->exit_began && PyThread_get_thread_ident() != s->exiting_thread) {
        numpy_access::wait_while_exiting(*s);
        if (s->ready) return;
    }
    const numpy_access::Inside counted(*s);
    // The long part, in the plain flow of the call.
    pybind11::module_::import("numpy");
    // NumPy is imported: the look-up is short.
    pybind11::detail::npy_api::get();
    s->ready = true;
}

namespace numpy_access {

/// Waits with the interpreter lock released until no thread is inside the set-up. Run on the
/// exiting thread before any thread can be ended; a Ctrl-C (KeyboardInterrupt) ends the wait.
inline void wait_until_none_inside(State &s) {
    while (s.inside > 0) {
        Py_BEGIN_ALLOW_THREADS
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        Py_END_ALLOW_THREADS
        if (PyErr_CheckSignals() != 0) throw pybind11::error_already_set();
    }
}

/// Whether the interpreter is exiting, rather than its exit functions being run by hand: the
/// threading module has then stopped the main thread (when it is imported at all).
inline bool interpreter_exiting() {
    PyObject *found = PyDict_GetItemString(PyImport_GetModuleDict(), "threading");
    if (found == nullptr || found == Py_None) return true;
    const auto threading = pybind11::reinterpret_borrow<pybind11::object>(found);
    return !pybind11::bool_(threading.attr("main_thread")().attr("is_alive")());
}

/// Makes the set-up now; what it raises is left to the first use, which raises it again.
inline void prepare_quietly() {
    try {
        prepare_numpy_access();
    } catch (const pybind11::error_already_set &) {
    } catch (const std::exception &) {
    }
}

/// Run when the interpreter begins to exit (an exit function), before daemon threads can be ended.
inline void at_exit() {
    State &s = process_state();
    if (!interpreter_exiting()) return;
    s.exit_began = true;
    s.exiting_thread = PyThread_get_thread_ident();
    // No other thread begins the set-up from now on. Threads that waited for another to make it
    // are inside until they hold the lock again, also once it is made.
    wait_until_none_inside(s);
    if (!s.ready && numpy_imported()) prepare_quietly();
}

} // namespace numpy_access

/// Readies this module's NumPy access at import (see the file comment): registers the function
/// run at exit, and makes the set-up now when NumPy is already imported. Called at the end of the
/// module's initialisation.
inline void prepare_numpy_access_at_import() {
    // An interpreter that an embedding program starts after finalising another imports the
    // module again: the exit of the other is over.
    numpy_access::process_state().exit_began = false;
    pybind11::module_::import("atexit").attr("register")(pybind11::cpp_function(&numpy_access::at_exit));
    if (numpy_access::numpy_imported()) numpy_access::prepare_quietly();
}

} // namespace Arvane3
