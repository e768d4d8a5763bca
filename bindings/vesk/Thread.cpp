#include "Thread.h"

#include "Error.h"
#include "Log.h"

#include <chrono>

#ifdef _WIN32
#include <windows.h>
#endif

namespace vesk {

CThread::CThread(IRunnable* runnable, bool keepAliveWhileRunning, size_t stackReservation)
    : runnable(runnable), keepAliveWhileRunning(keepAliveWhileRunning), stackReservation(stackReservation),
      started(false), continueRunning(true), stopHookDone(false)
#ifdef _WIN32
      ,
      threadHandle(nullptr), threadId(0), pinnedModule(nullptr)
#endif
{
}

CThread::~CThread() {
    std::lock_guard<std::mutex> lock(threadMutex);
#ifdef _WIN32
    if (!threadHandle) return;
    // The last reference can go on the thread itself (after runImpl returned); it cannot wait
    // for itself.
    if (GetCurrentThreadId() != threadId) WaitForSingleObject(threadHandle, INFINITE);
    CloseHandle(threadHandle);
#else
    if (!thread.joinable()) return;
    if (thread.get_id() == std::this_thread::get_id()) thread.detach();
    else thread.join();
#endif
}

void CThread::deleteThis() const {
    // Without a self reference, a running thread must end before its object goes.
    if (!keepAliveWhileRunning && started.load() && !isOwnThread()) const_cast<CThread*>(this)->join();
    CBase::deleteThis();
}

bool CThread::isOwnThread() const {
    // Taking the lock also waits for a start() in progress, which records the thread.
    std::lock_guard<std::mutex> lock(threadMutex);
#ifdef _WIN32
    return threadId != 0 && GetCurrentThreadId() == threadId;
#else
    return thread.get_id() == std::this_thread::get_id();
#endif
}

void CThread::join() {
    std::lock_guard<std::mutex> lock(threadMutex);
#ifdef _WIN32
    if (threadHandle) WaitForSingleObject(threadHandle, INFINITE);
#else
    if (thread.joinable()) thread.join();
#endif
}

#ifdef _WIN32

unsigned long __stdcall CThread::threadEntry(void* self) {
    // Read before threadMain: the object may be gone when it returns.
    HMODULE module = static_cast<HMODULE>(static_cast<CThread*>(self)->pinnedModule);
    static_cast<CThread*>(self)->threadMain();
    // Leaves without returning into any module that the release could unload: the code that
    // runs after it is the system's.
    if (module) FreeLibraryAndExitThread(module, 0);
    return 0;
}

void CThread::start() {
    std::lock_guard<std::mutex> lock(threadMutex);
    if (started.exchange(true)) throw CError(L"Thread already started.");
    // The virtual table lives in the module that defines the most-derived class: the module
    // whose runImpl the thread runs. Holding it holds everything that module imports too
    // (this framework, the C++ runtime, the threads library).
    HMODULE module = nullptr;
    const void* vtable = *reinterpret_cast<void* const*>(this);
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, static_cast<LPCWSTR>(vtable), &module))
        module = nullptr;
    pinnedModule = module;
    if (keepAliveWhileRunning) addRef();
    DWORD id = 0;
    threadHandle = CreateThread(nullptr, stackReservation, &CThread::threadEntry, this,
                                stackReservation ? STACK_SIZE_PARAM_IS_A_RESERVATION : 0, &id);
    if (!threadHandle) {
        const long long error = getLastSysError();
        started.store(false);
        pinnedModule = nullptr;
        if (module) FreeLibrary(module);
        if (keepAliveWhileRunning) release();
        throwSysError(error, CProps().add(L"func", L"CreateThread").add(L"action", L"CThread start"));
    }
    threadId = id;
}

#else

void CThread::start() {
    std::lock_guard<std::mutex> lock(threadMutex);
    if (started.exchange(true)) throw CError(L"Thread already started.");
    if (keepAliveWhileRunning) addRef();
    try {
        thread = std::thread([this] { threadMain(); });
    } catch (const std::exception& error) {
        started.store(false);
        if (keepAliveWhileRunning) release();
        throw CError(L"Cannot start thread: " + String(error.what()));
    }
}

#endif

void CThread::threadMain() {
    try {
        runImpl();
    } catch (...) {
        // An error out of runImpl ends this thread only; runImpl reports its own errors.
    }
    runStopHookOnce();
    finished.set();
    if (keepAliveWhileRunning) release();  // may delete this object
}

void CThread::stop(bool wait) {
    signalStop();
    if (wait && started.load() && !isOwnThread()) finished.wait(-1);
}

void CThread::signalStop() {
    continueRunning.store(false);
    runStopHookOnce();
}

bool CThread::checkContinue() { return continueRunning.load(); }

bool CThread::waitUntilFinished(int timeoutMs) {
    if (!started.load()) return true;
    return finished.wait(timeoutMs);
}

void CThread::sleep(int ms) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void CThread::runImpl() {
    if (runnable) runnable->run();
}

void CThread::onStop() {}

void CThread::runStopHookOnce() {
    if (stopHookDone.exchange(true)) return;
    try {
        onStop();
    } catch (const std::exception& error) {
        logError(error, L"Error in thread stop hook. Ignoring.", L"");
    } catch (...) {
    }
}

}  // namespace vesk
