// Scoped release of the interpreter lock around native work.
#pragma once

#include "pyref.hpp"

namespace velquarry {

// Releases the lock when the calling thread holds it, and takes it back at scope exit; a
// thread without the lock (a native caller) runs on unchanged.
class GilReleaseIfHeld {
public:
    GilReleaseIfHeld() noexcept {
        if (PyGILState_Check()) {
            saved_ = PyEval_SaveThread();
        }
    }
    GilReleaseIfHeld(const GilReleaseIfHeld&) = delete;
    GilReleaseIfHeld& operator=(const GilReleaseIfHeld&) = delete;
    ~GilReleaseIfHeld() {
        if (saved_ != nullptr) {
            PyEval_RestoreThread(saved_);
        }
    }

private:
    PyThreadState* saved_ = nullptr;
};

// Releases the lock unconditionally: for entry points that are only ever called from the
// interpreter, which therefore always hold it.
class GilRelease {
public:
    GilRelease() noexcept : saved_(PyEval_SaveThread()) {}
    GilRelease(const GilRelease&) = delete;
    GilRelease& operator=(const GilRelease&) = delete;
    ~GilRelease() { PyEval_RestoreThread(saved_); }

private:
    PyThreadState* saved_;
};

}  // namespace velquarry
