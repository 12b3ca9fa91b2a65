// Beyond these a message box grows past the screen or becomes a wall of text.
#include "MessageText.h"

namespace {

constexpr int MaxBoxLines = 25;
constexpr int MaxBoxLineLength = 100;

} // namespace

bool FitsMessageBox(const std::string& text)
{
    int lines = 1;
    int lineLength = 0;
    for (const char c : text) {
        if (c == '\n') {
            if (++lines > MaxBoxLines)
                return false;
            lineLength = 0;
        } else if (++lineLength > MaxBoxLineLength) {
            return false;
        }
    }
    return true;
}
