// The application's hook for exceptions that escape handlers run from the
// event loop, the same on every system.
#include "Application.h"

#include <cstdio>

namespace {
Application::TExceptionHandler exceptionHandler;
}

namespace Application {

void SetExceptionHandler(TExceptionHandler handler)
{
    exceptionHandler = std::move(handler);
}

void HandleException()
{
    const std::exception_ptr e = std::current_exception();
    try {
        if (exceptionHandler) {
            exceptionHandler(e);
            return;
        }
    } catch (...) {
        // A failing handler must not take the loop down; fall through to stderr.
    }
    std::fprintf(stderr, "%s\n", ExceptionMessage(e).c_str());
}

std::string ExceptionMessage(std::exception_ptr e)
{
    try {
        if (e)
            std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "Unknown exception";
    }
    return {};
}

} // namespace Application
