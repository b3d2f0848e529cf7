#include "platform/pc/halt.h"
#include "platform/pc/devices.h"
#include <atomic>
#include <unistd.h>

namespace Platform::Pc {

namespace {
constexpr int MaxHooks = 16;
// The exit hooks and the stop line: Halt and the signal handlers run them from
// wherever the program ends, so nothing can pass them there.
ExitHook Hooks[MaxHooks];
std::atomic<int> HookCount{0};
std::atomic<bool> HooksRan{false};
std::string Stop;

void WriteToStderr(const std::string &line) {
    std::string text = line + "\n";
    ssize_t r = write(STDERR_FILENO, text.data(), text.size());
    (void)r;
}
StopLineWriter Writer = WriteToStderr;
} // namespace

void SetStopLineWriter(StopLineWriter writer) {
    Writer = writer ? writer : WriteToStderr;
}

void WriteStopLine(const std::string &line) {
    Writer(line);
}

void SetStopLine(std::string_view line) {
    Stop.assign(line);
}

const std::string &StopLine() {
    return Stop;
}

void AddExitHook(ExitHook hook) {
    int n = HookCount.load();
    if (n < MaxHooks) {
        // The slot is filled before the count is raised, so a signal in between never runs an
        // empty hook.
        Hooks[n] = hook;
        HookCount.store(n + 1);
    }
}

void RunExitHooks() {
    // Until a reset only the first caller gets past, so a signal during Halt does not repeat the
    // hooks.
    if (HooksRan.exchange(true)) return;
    for (int i = HookCount.load() - 1; i >= 0; i--)
        Hooks[i]();
}

void ResetExitHooks() {
    HookCount.store(0);
    HooksRan.store(false);
    Stop.clear();
}

void Halt(int code) {
    if (CurrentMachine().TestMode) throw HaltException{code};
    RunExitHooks();
    if (!Stop.empty()) Writer(Stop);
    // _exit runs no static destructors or atexit handlers.
    _exit(code);
}

} // namespace Platform::Pc
