#include "interpreter.hpp"

namespace velorin::python {

PyInterpreterState* g_interpreter = nullptr;

bool ForeignThreads::enter() {
    std::lock_guard lock(mutex_);
    if (closed_) {
        return false;
    }
    ++inside_;
    return true;
}

void ForeignThreads::leave() {
    std::lock_guard lock(mutex_);
    if (--inside_ == 0) {
        changed_.notify_all();
    }
}

void ForeignThreads::deletionStarted() {
    std::lock_guard lock(mutex_);
    ++deletions_;
}

void ForeignThreads::deletionEnded() {
    std::lock_guard lock(mutex_);
    if (--deletions_ == 0) {
        changed_.notify_all();
    }
}

void ForeignThreads::waitForDeletions() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return deletions_ == 0; });
}

void ForeignThreads::closeAndDrain() {
    std::unique_lock lock(mutex_);
    closed_ = true;
    changed_.wait(lock, [this] { return inside_ == 0; });
}

ForeignThreads& foreignThreads() {
    static auto* gate = new ForeignThreads();  // never destroyed: threads may outlive static destruction
    return *gate;
}

void releaseReference(PyObject* object) noexcept {
    if (object == nullptr) {
        return;
    }
    if (holdsInterpreterLock()) {
        Py_DECREF(object);
        return;
    }
    try {
        GatePass pass;
        if (!pass || !interpreterUsable()) {
            return;
        }
        py::gil_scoped_acquire gil;
        Py_DECREF(object);
    } catch (...) {
        // No thread state could be made: the reference is left behind.
    }
}

namespace {

// The Python thread state of a foreign thread, deleted when the thread ends.
class ForeignThreadState {
public:
    ForeignThreadState() = default;
    ForeignThreadState(const ForeignThreadState&) = delete;
    ForeignThreadState& operator=(const ForeignThreadState&) = delete;

    ~ForeignThreadState() {
        if (state_ == nullptr) {
            return;
        }
        try {
            GatePass pass;
            if (!pass || !interpreterUsable()) {
                return;  // the interpreter is going away and frees the state itself
            }
            PyEval_RestoreThread(state_);
            PyThreadState_Clear(state_);
            PyThreadState_DeleteCurrent();
        } catch (...) {
            // The gate's mutex failed: the state is left to the interpreter.
        }
    }

    PyThreadState* get() {
        if (state_ == nullptr) {
            state_ = PyThreadState_New(g_interpreter);
        }
        return state_;
    }

private:
    PyThreadState* state_ = nullptr;
};

thread_local ForeignThreadState t_foreign_state;

}  // namespace

ForeignLock::ForeignLock() {
    if (holdsInterpreterLock()) {
        return;
    }
    PyThreadState* state = PyGILState_GetThisThreadState();
    if (state == nullptr) {
        state = t_foreign_state.get();
    }
    if (state == nullptr) {
        throw std::runtime_error("no Python thread state for this thread");
    }
    PyEval_RestoreThread(state);
    taken_ = true;
}

ForeignLock::~ForeignLock() {
    if (taken_) {
        PyEval_SaveThread();
    }
}

void reportUnraisable(const char* context) noexcept {
    // The context is the library's own ASCII text: no format directives.
    PyErr_FormatUnraisable("Exception ignored in %s", context);
}

}  // namespace velorin::python
