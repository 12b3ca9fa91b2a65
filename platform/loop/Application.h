// The application object's share of the event loop: one pass of pending
// messages for the nested waits, and the terminate request that ends the main
// loop (also when it is made before the loop has started).
#pragma once

#include <exception>
#include <functional>
#include <string>

namespace Application {

// Dispatches every event that is waiting on this thread, then returns.
void ProcessMessages();

// Asks the main loop to end. Safe before the loop runs: the request is queued
// and ends the loop as soon as it starts.
void Terminate();

// True once Terminate was called.
bool Terminated();

// The main loop: runs until the terminate request (or until Qt's own end, the
// last window closing). A request made before the loop starts is honoured even
// if a nested pump already took its queued quit: then one pass of pending
// messages runs (so a window shown just before is painted) and the loop is not
// entered. Returns the exit code, 0.
int Run();

// What happens to an exception that escapes a handler run from the event loop.
// Every dispatcher of the platform layer catches everything and calls
// HandleException() from inside its catch block, so that no exception ever
// crosses Qt. The program installs a handler that shows a message box; the
// default writes the message to standard error.
using TExceptionHandler = std::function<void(std::exception_ptr)>;
void SetExceptionHandler(TExceptionHandler handler);
void HandleException(); // call only inside a catch block

// Runs a handler from the event loop so that nothing it raises crosses the
// toolkit: whatever escapes goes to HandleException, and the loop goes on.
template <class Handler>
void Guarded(Handler&& handler)
{
    try {
        handler();
    } catch (...) {
        HandleException();
    }
}

// The message of an exception of any kind, for showing it.
std::string ExceptionMessage(std::exception_ptr e);

} // namespace Application
