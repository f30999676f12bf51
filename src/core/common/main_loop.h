#pragma once

#include <functional>
#include <memory>

#include "core/common/ui_queue.h"

namespace orbisend {

// The UI thread of a program without a GUI toolkit (the headless service): jobs posted from any thread
// run on the thread that calls Run, one at a time and in the order they were posted, exactly as the
// toolkit's queue runs them for the window program. It also watches file descriptors (a signal's pipe)
// so the thread sleeps in one place.
class MainLoop final
{
public:
    MainLoop();
    ~MainLoop();
    MainLoop(const MainLoop&) = delete;
    MainLoop& operator=(const MainLoop&) = delete;

    // A queue posting into this loop. Posts made after the loop is gone are dropped: a worker that
    // outlives a quit must not reach a dead loop.
    UiQueue Queue() const;
    // Calls `onReadable` on the loop's thread whenever `fd` can be read. The caller keeps `fd` open for
    // the life of the loop and reads it in `onReadable`. Before Run.
    void Watch(int fd, std::function<void()> onReadable);

    // Runs posted jobs and watchers until Quit. Returns at once when Quit came first.
    void Run();
    // Ends Run after the job in progress; any thread.
    void Quit();
    // Runs the jobs posted so far (not those they post); how many ran. For draining after Run.
    int RunPending();

    struct State;

private:
    std::shared_ptr<State> state;
};

} // namespace orbisend
