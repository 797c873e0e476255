// Interpreter lock and thread machinery of the `velorin` module.
//
// Lock rules of the module:
// - Methods convert their arguments with the interpreter lock held, run the
//   driver without it and convert the result once they hold it again; no
//   thread waits for a driver mutex while it holds the interpreter lock.
// - Whoever waits for a reader's worker (the stop methods, close, the
//   deallocation of a BNO055, the exit hook) does so without the interpreter
//   lock, because the worker may be waiting for it to deliver a reading.
// - A worker takes the interpreter lock only inside a delivery, which the
//   driver makes with no driver lock held. The driver's logger never takes
//   it: log lines bound for Python are queued and handed over by a thread
//   that holds no driver lock (log_relay.hpp).
// - Python references held by C++ objects are released with the interpreter
//   lock held, on whatever thread drops the last owner.
#pragma once

#include <pybind11/pybind11.h>

#include <condition_variable>
#include <mutex>

// The init entry begins with a check of the interpreter's version that turns
// an import into an older interpreter into a plain ImportError. For that check
// to be reached, the loader must accept the module there first: the entries
// below, which interpreters before 3.13 lack, are bound weakly (in every file
// that calls them, hence here).
#pragma weak PyObject_ClearManagedDict
#pragma weak PyObject_VisitManagedDict
#pragma weak PyThreadState_GetUnchecked
#pragma weak Py_IsFinalizing
#pragma weak PyErr_FormatUnraisable

namespace velorin::python {

namespace py = pybind11;

/// The module's interpreter, set once by the module's exec slot.
extern PyInterpreterState* g_interpreter;

/// True while Python objects may still be touched from a thread that does not
/// hold the interpreter lock yet. During finalization a foreign thread that
/// asks for the lock is ended by the interpreter, so it must not ask.
inline bool interpreterUsable() noexcept { return Py_IsInitialized() != 0 && Py_IsFinalizing() == 0; }

inline bool holdsInterpreterLock() noexcept { return PyThreadState_GetUnchecked() != nullptr; }

/// Threads the interpreter did not start (reader workers, the log relay, the
/// threads that delete a device dropped inside its own callback) take the
/// interpreter lock only through this gate. The exit hook closes it and waits
/// until none of them holds or waits for the lock; from then on they leave
/// Python alone. Checking Py_IsFinalizing() alone would leave a window: a
/// thread that asks for the lock once finalization has begun is ended by the
/// interpreter, unwinding through code that cannot let it pass.
class ForeignThreads {
public:
    /// True when the caller may take the interpreter lock; then leave() must
    /// follow once it has given the lock back.
    bool enter();
    void leave();
    void deletionStarted();
    void deletionEnded();
    // The two waits are called without the interpreter lock.
    void waitForDeletions();
    void closeAndDrain();

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool closed_ = false;
    int inside_ = 0;
    int deletions_ = 0;
};

ForeignThreads& foreignThreads();

/// One passage through the gate, for the scope of the object.
class GatePass {
public:
    GatePass() : admitted_(foreignThreads().enter()) {}
    GatePass(const GatePass&) = delete;
    GatePass& operator=(const GatePass&) = delete;
    ~GatePass() {
        if (admitted_) {
            foreignThreads().leave();
        }
    }
    explicit operator bool() const noexcept { return admitted_; }

private:
    bool admitted_;
};

/// Drops one Python reference from any thread. Once the interpreter is
/// shutting down, a thread without the lock leaves the reference alone.
void releaseReference(PyObject* object) noexcept;

/// Gives the interpreter lock up for its scope, like pybind11's
/// gil_scoped_release. A Python thread that takes the lock back while the
/// interpreter finalizes (a daemon thread stopping a reader as the program
/// ends) is ended by the interpreter with a forced unwind; this destructor
/// lets that unwind pass, where a noexcept one would terminate the process.
class ReleasedLock {
public:
    ReleasedLock() : state_(PyEval_SaveThread()) {}
    ReleasedLock(const ReleasedLock&) = delete;
    ReleasedLock& operator=(const ReleasedLock&) = delete;
    ~ReleasedLock() noexcept(false) { PyEval_RestoreThread(state_); }

private:
    PyThreadState* state_;
};

/// Holds the interpreter lock on a thread the interpreter did not start (a
/// reader's worker, the log relay). Each such thread gets one Python thread
/// state, made when it first takes the lock and deleted when it ends. The
/// caller has passed the gate.
class ForeignLock {
public:
    ForeignLock();
    ForeignLock(const ForeignLock&) = delete;
    ForeignLock& operator=(const ForeignLock&) = delete;
    ~ForeignLock();

private:
    bool taken_ = false;
};

/// Reports the pending Python error through sys.unraisablehook, the way
/// Python reports exceptions that cannot propagate. `context` completes
/// "Exception ignored in ". Called with the interpreter lock held.
void reportUnraisable(const char* context) noexcept;

}  // namespace velorin::python
