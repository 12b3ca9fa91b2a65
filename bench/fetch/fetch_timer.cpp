// Times what a user sees: from an action (a command it runs: pressing Enter
// with xdotool, or starting the program) to a window being mapped on the
// screen. Watches the X server (no window manager: top-level windows are
// children of the root), runs the command, and prints the milliseconds until
// a window with the given name is mapped by a process that runs the given file.
// A TARGET that begins with a drive letter ("Z:\\...") names a Windows program
// under wine, whose processes all run wine's loader: wine gives such a
// process the program's Windows name as its first argument, and that is
// compared, without regard to case (as the system compares file names).
//
// Usage: fetch_timer TARGET CAPTION LIMIT_SECONDS COMMAND [ARGUMENT...]
// Exit status 0 with the time on standard output; 1 when the limit passed.
#include <xcb/xcb.h>

#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

extern char** environ;

namespace {

template <class T>
using TReply = std::unique_ptr<T, decltype(&std::free)>;

xcb_atom_t Atom(xcb_connection_t* c, const char* name)
{
    TReply<xcb_intern_atom_reply_t> reply(
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr),
        &std::free);
    return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

std::string Property(xcb_connection_t* c, xcb_window_t w, xcb_atom_t property, xcb_atom_t type)
{
    TReply<xcb_get_property_reply_t> reply(
        xcb_get_property_reply(c, xcb_get_property(c, 0, w, property, type, 0, 1024), nullptr), &std::free);
    if (!reply)
        return {};
    return std::string(static_cast<const char*>(xcb_get_property_value(reply.get())),
                       static_cast<size_t>(xcb_get_property_value_length(reply.get())));
}

std::string ExeOf(uint32_t pid)
{
    char link[PATH_MAX];
    const std::string proc = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t n = readlink(proc.c_str(), link, sizeof link - 1);
    return n > 0 ? std::string(link, static_cast<size_t>(n)) : std::string();
}

std::string Lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

bool IsWindowsName(const std::string& name)
{
    return name.size() > 2 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':' && name[2] == '\\';
}

// The first argument of a process, as it stands in /proc.
std::string FirstArgumentOf(uint32_t pid)
{
    std::FILE* file = std::fopen(("/proc/" + std::to_string(pid) + "/cmdline").c_str(), "rb");
    if (!file)
        return {};
    std::string first;
    for (int c = std::fgetc(file); c != EOF && c != '\0'; c = std::fgetc(file))
        first += static_cast<char>(c);
    std::fclose(file);
    return first;
}

bool Runs(uint32_t pid, const std::string& target)
{
    if (IsWindowsName(target))
        return Lower(FirstArgumentOf(pid)) == Lower(target);
    return ExeOf(pid) == target;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s TARGET CAPTION LIMIT_SECONDS COMMAND [ARGUMENT...]\n", argv[0]);
        return 2;
    }
    const std::string target = argv[1];
    const std::string caption = argv[2];
    const int limitSeconds = std::atoi(argv[3]);

    int screenNumber = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screenNumber);
    if (xcb_connection_has_error(c)) {
        std::fprintf(stderr, "cannot connect to the X server\n");
        return 2;
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screenNumber; ++i)
        xcb_screen_next(&screens);
    const xcb_window_t root = screens.data->root;
    const xcb_atom_t pidAtom = Atom(c, "_NET_WM_PID");
    const xcb_atom_t nameAtom = Atom(c, "_NET_WM_NAME");
    const xcb_atom_t utf8 = Atom(c, "UTF8_STRING");
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(c, root, XCB_CW_EVENT_MASK, &mask);
    // A round trip: the selection is in place before the command runs, or the
    // map could come first.
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));

    const auto start = std::chrono::steady_clock::now();
    pid_t command = 0;
    if (posix_spawnp(&command, argv[4], nullptr, nullptr, argv + 4, environ) != 0) {
        std::fprintf(stderr, "cannot start %s\n", argv[4]);
        return 2;
    }

    const auto deadline = start + std::chrono::seconds(limitSeconds);
    pollfd fd{xcb_get_file_descriptor(c), POLLIN, 0};
    int status = 1;
    while (status == 1 && std::chrono::steady_clock::now() < deadline && !xcb_connection_has_error(c)) {
        xcb_generic_event_t* event = xcb_poll_for_event(c);
        if (!event) {
            poll(&fd, 1, 50);
            continue;
        }
        if ((event->response_type & 0x7F) == XCB_MAP_NOTIFY) {
            const auto* map = reinterpret_cast<xcb_map_notify_event_t*>(event);
            const auto now = std::chrono::steady_clock::now();
            const std::string pid = Property(c, map->window, pidAtom, XCB_ATOM_CARDINAL);
            if (pid.size() == 4 && Property(c, map->window, nameAtom, utf8) == caption) {
                uint32_t value = 0;
                std::memcpy(&value, pid.data(), 4);
                if (Runs(value, target)) {
                    std::printf("%.1f\n", std::chrono::duration<double, std::milli>(now - start).count());
                    status = 0;
                }
            }
        }
        std::free(event);
    }
    // A command that still runs (the program itself) is left to the caller.
    waitpid(command, nullptr, WNOHANG);
    xcb_disconnect(c);
    if (status != 0)
        std::fprintf(stderr, "no window \"%s\" of %s within %d s\n", caption.c_str(), target.c_str(), limitSeconds);
    return status;
}
