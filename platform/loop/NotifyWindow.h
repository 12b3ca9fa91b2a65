// A hidden "window" that receives private messages: Post() queues a message
// number on the event loop and the owner's handler is called with it later, in
// posting order, after the running handler has returned. Messages still queued
// when the object is destroyed are never delivered. Post may be called from any
// thread while the object lives (name lookups report back through it); the
// handler always runs on the thread that created the object.
#pragma once

#include <functional>
#include <memory>

class TNotifyWindow {
public:
    using THandler = std::function<void(unsigned message)>;

    explicit TNotifyWindow(THandler handler);
    ~TNotifyWindow();
    TNotifyWindow(const TNotifyWindow&) = delete;
    TNotifyWindow& operator=(const TNotifyWindow&) = delete;

    void Post(unsigned message);

private:
    struct TImpl;
    std::unique_ptr<TImpl> Impl;
};
