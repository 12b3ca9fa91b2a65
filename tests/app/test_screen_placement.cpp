// Where the window opens for a stored position and the screens there are now.
#include "ScreenPlacement.h"

#include <gtest/gtest.h>

#include <climits>
#include <ostream>
#include <string>

// Found by GoogleTest beside the type, to show a position in a failure.
static void PrintTo(const TScreenPoint& p, std::ostream* out)
{
    *out << "(" << p.Left << ", " << p.Top << ")";
}

namespace {

// The window as the program opens it on Linux: 404 x 98 outside, a 22-pixel
// title bar.
constexpr int Width = 404;
constexpr int Height = 98;
constexpr int Bar = 22;

const TScreenRect Screen1280{0, 0, 1280, 1024};
// A second screen to the right of it, larger and not as high.
const TScreenRect RightOf1280{1280, 0, 3200, 900};
// One as large beside it.
const TScreenRect BesideRight{1280, 0, 2560, 1024};
// A screen to the left of the primary one: its coordinates are negative.
const TScreenRect LeftOf1280{-1920, 0, 0, 1080};

struct TCase {
    const char* Name;
    TScreenLayout Screens;
    TScreenPoint Stored;
    TScreenPoint Expected;
    int TitleBar = Bar;
    int WindowWidth = Width;
    int WindowHeight = Height;
};

void PrintTo(const TCase& c, std::ostream* out)
{
    *out << c.Name;
}

class ScreenPlacement : public testing::TestWithParam<TCase> {};

TEST_P(ScreenPlacement, OpensWhereItCanBeTakenHoldOf)
{
    const TCase& c = GetParam();
    EXPECT_EQ(PlaceWindowOnScreen(c.Stored, c.WindowWidth, c.WindowHeight, c.TitleBar, c.Screens), c.Expected);
}

// Centred on the 1280 x 1024 screen.
constexpr TScreenPoint Centred{(1280 - Width) / 2, (1024 - Height) / 2};

const TCase Cases[] = {
    // Kept exactly: enough of the title bar is in a work area.
    {"on_the_screen", {{Screen1280}}, {323, 127}, {323, 127}},
    {"64_pixels_of_the_bar_in_on_the_left", {{Screen1280}}, {64 - Width, 500}, {64 - Width, 500}},
    {"64_pixels_of_the_bar_in_on_the_right", {{Screen1280}}, {1280 - 64, 500}, {1280 - 64, 500}},
    {"8_pixels_of_the_bar_in_at_the_top", {{Screen1280}}, {300, 8 - Bar}, {300, 8 - Bar}},
    {"8_pixels_of_the_bar_in_at_the_bottom", {{Screen1280}}, {300, 1024 - 8}, {300, 1024 - 8}},
    {"on_the_second_screen", {{Screen1280, RightOf1280}}, {2000, 500}, {2000, 500}},
    {"bar_across_two_screens", {{Screen1280, RightOf1280}}, {1250, 300}, {1250, 300}},
    {"on_a_screen_of_negative_coordinates", {{Screen1280, LeftOf1280}}, {-1000, 200}, {-1000, 200}},
    {"below_a_top_panel_by_8_pixels_of_the_bar", {{{0, 32, 1280, 1024}}}, {300, 40 - Bar}, {300, 40 - Bar}},
    {"narrow_window_whole_bar_in", {{Screen1280}}, {1280 - 40, 10}, {1280 - 40, 10}, Bar, 40},

    // One pixel short of that: the nearest place where the window is whole.
    {"63_pixels_in_on_the_left", {{Screen1280}}, {63 - Width, 500}, {0, 500}},
    {"63_pixels_in_on_the_right", {{Screen1280}}, {1280 - 63, 500}, {1280 - Width, 500}},
    {"7_pixels_in_at_the_top", {{Screen1280}}, {300, 7 - Bar}, {300, 0}},
    {"7_pixels_in_at_the_bottom", {{Screen1280}}, {300, 1024 - 7}, {300, 1024 - Height}},
    {"bar_under_a_top_panel", {{{0, 32, 1280, 1024}}}, {300, 10}, {300, 32}},
    {"narrow_window_bar_one_pixel_out", {{Screen1280}}, {1280 - 39, 10}, {1280 - 40, 10}, Bar, 40},
    {"no_frame_top_7_pixels_in", {{Screen1280}}, {300, 1024 - 7}, {300, 1024 - Height}, 0},
    {"no_frame_top_8_pixels_in", {{Screen1280}}, {300, 1024 - 8}, {300, 1024 - 8}, 0},

    // Off the edge but near: back at that edge.
    {"right_of_the_screen", {{Screen1280}}, {1400, 300}, {1280 - Width, 300}},
    {"a_window_width_right_of_the_screen", {{Screen1280}}, {1280 + Width, 300}, {1280 - Width, 300}},
    {"a_window_height_below_the_screen", {{Screen1280}}, {300, 1024 + Height}, {300, 1024 - Height}},
    {"above_and_left_of_the_screen", {{Screen1280}}, {-300, -60}, {0, 0}},
    {"below_the_second_screen", {{Screen1280, RightOf1280}}, {2000, 950}, {2000, 900 - Height}},
    {"the_nearer_of_two_screens_is_the_first", {{Screen1280, BesideRight}}, {1000, 1030}, {1280 - Width, 1024 - Height}},
    {"the_nearer_of_two_screens_is_the_second", {{Screen1280, BesideRight}}, {1100, 1030}, {1280, 1024 - Height}},
    {"the_nearer_not_the_one_it_overlaps", {{Screen1280, RightOf1280}}, {1240, 960}, {1280, 900 - Height}},
    {"where_a_left_screen_was", {{Screen1280}}, {-600, 300}, {0, 300}},

    // Far from every screen: centred on the primary one.
    {"5000_4000_on_1280x1024", {{Screen1280}}, {5000, 4000}, Centred},
    {"minus_5000_minus_4000", {{Screen1280}}, {-5000, -4000}, Centred},
    {"one_pixel_beyond_a_window_width", {{Screen1280}}, {1280 + Width + 1, 300}, Centred},
    {"one_pixel_beyond_a_window_height", {{Screen1280}}, {300, 1024 + Height + 1}, Centred},
    {"largest_stored_integers", {{Screen1280}}, {INT_MAX, INT_MAX}, Centred},
    {"smallest_stored_integers", {{Screen1280}}, {INT_MIN, INT_MIN}, Centred},
    {"primary_is_the_second",
     {{Screen1280, RightOf1280}, 1},
     {9000, 9000},
     {1280 + (1920 - Width) / 2, (900 - Height) / 2}},
    {"primary_out_of_range_takes_the_first", {{Screen1280, RightOf1280}, 7}, {9000, 9000}, Centred},
    {"screen_of_no_size_ignored", {{{0, 0, 0, 0}, Screen1280}, 0}, {5000, 4000}, Centred},

    // A window larger than the work area starts at its top left corner.
    {"larger_window_near", {{{0, 0, 800, 600}}}, {-500, -400}, {0, 0}, Bar, 1000, 700},
    {"larger_window_far", {{{100, 50, 900, 650}}}, {5000, 5000}, {100, 50}, Bar, 1000, 700},

    // Nothing to place it on: as stored.
    {"no_screen", {}, {5000, 4000}, {5000, 4000}},
    {"only_a_screen_of_no_size", {{{10, 10, 10, 500}}}, {5000, 4000}, {5000, 4000}},
};

INSTANTIATE_TEST_SUITE_P(Cases, ScreenPlacement, testing::ValuesIn(Cases),
                         [](const testing::TestParamInfo<TCase>& info) { return std::string(info.param.Name); });

} // namespace
