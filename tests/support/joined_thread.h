// A thread of a test that is told to stop and joined when it goes out of
// scope, so that an assertion returning early never leaves it running: a
// std::thread still joinable at its end would abort the whole test program,
// and every later test's result with it.
#pragma once
#include <functional>
#include <thread>
#include <utility>

namespace TestSupport {

class JoinedThread {
  public:
    // stop: what tells body to end (empty when body ends by itself).
    template <typename F>
    explicit JoinedThread(F &&body, std::function<void()> stop = {})
        : Stop(std::move(stop)), Thread(std::forward<F>(body)) {}
    JoinedThread(JoinedThread &&other) noexcept
        : Stop(std::exchange(other.Stop, {})), Thread(std::move(other.Thread)) {}
    JoinedThread(const JoinedThread &) = delete;
    JoinedThread &operator=(const JoinedThread &) = delete;
    JoinedThread &operator=(JoinedThread &&) = delete;
    ~JoinedThread() { Join(); }
    // Tells the thread to stop and waits for it.
    void Join() {
        if (!Thread.joinable()) return;
        if (Stop) Stop();
        Thread.join();
    }

  private:
    std::function<void()> Stop;
    std::thread Thread;
};

} // namespace TestSupport
