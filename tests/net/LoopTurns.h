// Watching the event loop's turns from a test: a callback once in every turn. With the kernel's
// count of what each connection wrote (WrittenLinux.h) it tells how much the transport wrote in
// each turn, to whom, without asking the transport itself.
#pragma once

#include <functional>
#include <memory>

#include "core/EventLoop.h"

namespace peer {

// Calls `each` once in every turn of the loop, after the notifications of that turn, for as long
// as it exists: a task that posts itself again runs once per turn.
class EveryTurn {
public:
    explicit EveryTurn(std::function<void()> each)
        : each_(std::move(each)), alive_(std::make_shared<bool>(true)) {
        post();
    }
    ~EveryTurn() { *alive_ = false; }
    EveryTurn(const EveryTurn&) = delete;
    EveryTurn& operator=(const EveryTurn&) = delete;

private:
    void post() {
        exam::eventLoop().post([this, alive = alive_] {
            if (!*alive) return;
            each_();
            post();
        });
    }

    std::function<void()> each_;
    std::shared_ptr<bool> alive_;
};

}  // namespace peer
