/*
 * Ends the process through a fixed table of hooks, run newest first behind a one-way flag; on a
 * test machine an exception leaves before any hook runs.
 */
#include "platform/dos/halt.h"
#include "platform/pc/devices.h"
#include <atomic>
#include <unistd.h>

namespace Platform {

namespace {
constexpr int MaxHooks = 16;
ExitHook Hooks[MaxHooks];
std::atomic<int> HookCount{0};
std::atomic<bool> HooksRan{false};
} // namespace

void AddExitHook(ExitHook hook) {
    int n = HookCount.load();
    if (n < MaxHooks) {
        Hooks[n] = hook;
        // Raised only after the slot is filled, so a signal in between finds no empty entry to
        // call.
        HookCount.store(n + 1);
    }
}

void RunExitHooks() {
    if (HooksRan.exchange(true)) return;
    for (int i = HookCount.load() - 1; i >= 0; i--)
        Hooks[i]();
}

// Test machines start with no hooks and may run them again.
void ResetExitHooks() {
    HookCount.store(0);
    HooksRan.store(false);
}

void Halt(int code) {
    if (CurrentMachine().TestMode) throw HaltException{code};
    RunExitHooks();
    _exit(code);
}

} // namespace Platform
