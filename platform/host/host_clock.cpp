#include "platform/host/host_machine.h"
#include "platform/host/host_signals.h"
#include <cerrno>
#include <poll.h>
#include <time.h>

namespace Platform::Host {

namespace {
struct HostClock : Pc::ClockDevice {
    Pc::TimeOfDay Now() override {
        timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        tm local;
        localtime_r(&ts.tv_sec, &local);
        return Pc::TimeOfDay{uint16_t(local.tm_hour), uint16_t(local.tm_min),
                             uint16_t(local.tm_sec), uint16_t(ts.tv_nsec / 10000000)};
    }
    Pc::DateAndTime Today() override {
        time_t now = time(nullptr);
        tm local;
        localtime_r(&now, &local);
        Pc::DateAndTime d;
        d.Year = uint16_t(local.tm_year + 1900);
        d.Month = uint8_t(local.tm_mon + 1);
        d.Day = uint8_t(local.tm_mday);
        d.Hour = uint8_t(local.tm_hour);
        d.Minute = uint8_t(local.tm_min);
        d.Second = uint8_t(local.tm_sec);
        return d;
    }
    uint64_t MonotonicMs() override {
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
    }
    void Sleep(uint32_t ms) override {
        timespec req{time_t(ms / 1000), long(ms % 1000) * 1000000L};
        while (nanosleep(&req, &req) != 0 && errno == EINTR) {
        }
    }
    // An idle door's loop waits twice per pass once it gives its time away
    // (the key poll, then DOS idle) with only a few polls in between. A wait
    // no longer than the one that has just timed out (under 1 ms ago, with
    // nothing between that could have brought input) returns at once: one
    // wake-up per pass instead of two, and input still ends the next wait the
    // moment it arrives.
    void WaitInput(int ms, const int *fds, int count) override {
        uint64_t start = MonotonicNs();
        if (LastWaitTimedOut && ms <= LastWaitMs && start - LastWaitEndNs < 1000000) {
            LastWaitTimedOut = false;
            return;
        }
        pollfd p[9];
        int n = 0;
        for (int i = 0; i < count && n < 8; i++)
            p[n++] = pollfd{fds[i], POLLIN, 0};
        int wake = SignalWakeFd();
        if (wake >= 0) p[n++] = pollfd{wake, POLLIN, 0};
        int r = poll(p, nfds_t(n), ms);
        if (wake >= 0 && r > 0 && (p[n - 1].revents & POLLIN)) DrainSignalWake();
        LastWaitTimedOut = r == 0 && ms > 0;
        LastWaitMs = ms;
        LastWaitEndNs = MonotonicNs();
    }

    bool LastWaitTimedOut = false;
    int LastWaitMs = 0;
    uint64_t LastWaitEndNs = 0;
    static uint64_t MonotonicNs() {
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
    }
};
} // namespace

std::unique_ptr<Pc::ClockDevice> OpenHostClock() {
    return std::make_unique<HostClock>();
}

} // namespace Platform::Host
