// The dates -z/--time-cond reads: every usual form gives the instant it
// names, as the If-Modified-Since text the client sends, and anything else is
// refused with its reason.
#include "DateText.h"
#include "HttpHelpers.h"

#include <gtest/gtest.h>

#include <ostream>

namespace {

struct TDateCase {
    std::string Text;
    std::string Sent;   // FormatHttpDate of the result
};

void PrintTo(const TDateCase& c, std::ostream* os)
{
    *os << c.Text;
}

class GoodDates : public ::testing::TestWithParam<TDateCase> {};

TEST_P(GoodDates, NameTheirInstant)
{
    double dateTime = -1;
    EXPECT_EQ(ParseDateText(GetParam().Text, dateTime), "");
    EXPECT_EQ(FormatHttpDate(dateTime), GetParam().Sent) << GetParam().Text;
}

INSTANTIATE_TEST_SUITE_P(
    Dates, GoodDates,
    ::testing::Values(
        // The three forms servers write.
        TDateCase{"Sun, 06 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 08:49:37"},
        TDateCase{"Sunday, 06-Nov-94 08:49:37 GMT", "Sun, 06 Nov 1994 08:49:37"},
        TDateCase{"Sun Nov  6 08:49:37 1994", "Sun, 06 Nov 1994 08:49:37"},
        // ISO forms, with and without a time.
        TDateCase{"1994-11-06", "Sun, 06 Nov 1994 00:00:00"},
        TDateCase{"1994-11-06 08:49:37", "Sun, 06 Nov 1994 08:49:37"},
        TDateCase{"1994-11-06T08:49:37Z", "Sun, 06 Nov 1994 08:49:37"},
        TDateCase{"1994-11-06T08:49", "Sun, 06 Nov 1994 08:49:00"},
        // Names in any case and in full; a day of one digit; no weekday.
        TDateCase{"6 NOVEMBER 1994 8:49:37 utc", "Sun, 06 Nov 1994 08:49:37"},
        TDateCase{"06 Nov 1994", "Sun, 06 Nov 1994 00:00:00"},
        // Offsets move the instant to GMT, across a day and a year.
        TDateCase{"Sun, 06 Nov 1994 08:49:37 +0100", "Sun, 06 Nov 1994 07:49:37"},
        TDateCase{"Sat, 31 Dec 1994 23:30:00 -0045", "Sun, 01 Jan 1995 00:15:00"},
        TDateCase{"1994-11-06T10:49:37+02:00", "Sun, 06 Nov 1994 08:49:37"},
        TDateCase{"1994-11-06 03:49:37-0500", "Sun, 06 Nov 1994 08:49:37"},
        TDateCase{"1994-11-06 08:49:37 +00:00", "Sun, 06 Nov 1994 08:49:37"},
        // Two-digit years: 70 to 99 are 19xx, the rest 20xx.
        TDateCase{"Thursday, 01-Jan-70 00:00:00 GMT", "Thu, 01 Jan 1970 00:00:00"},
        TDateCase{"Sunday, 29-Feb-04 12:00:00 GMT", "Sun, 29 Feb 2004 12:00:00"},
        // A leap day of a year divisible by 400; the ends of the range.
        TDateCase{"2000-02-29", "Tue, 29 Feb 2000 00:00:00"},
        TDateCase{"1900-01-01 00:00:01", "Mon, 01 Jan 1900 00:00:01"},
        TDateCase{"9999-12-31 23:59:59", "Fri, 31 Dec 9999 23:59:59"}));

struct TBadCase {
    std::string Text;
    std::string Reason;
};

void PrintTo(const TBadCase& c, std::ostream* os)
{
    *os << c.Text;
}

class BadDates : public ::testing::TestWithParam<TBadCase> {};

const std::string NotADate = "not a date; give one such as \"Sun, 06 Nov 1994 08:49:37 GMT\" or 1994-11-06";

TEST_P(BadDates, AreRefusedWithTheirReason)
{
    double dateTime = 12345;
    EXPECT_EQ(ParseDateText(GetParam().Text, dateTime), GetParam().Reason) << GetParam().Text;
    EXPECT_EQ(dateTime, 12345) << GetParam().Text;
}

INSTANTIATE_TEST_SUITE_P(
    Dates, BadDates,
    ::testing::Values(
        TBadCase{"", NotADate}, TBadCase{"   ", NotADate}, TBadCase{"yesterday", NotADate},
        TBadCase{"Nov 1994", NotADate},                              // no day
        TBadCase{"06 Nov", NotADate},                                // no year
        TBadCase{"1994-11-06 1994-11-07", NotADate},                 // two dates
        TBadCase{"06 Nov Dec 1994", NotADate},                       // two months
        TBadCase{"06 Nov 1994 08:49:37 08:49:37", NotADate},         // two times
        TBadCase{"06 Nov 1994 GMT UTC", NotADate},                   // two zones
        TBadCase{"06 Nov 1994 24:00:00", NotADate},
        TBadCase{"06 Nov 1994 08:60", NotADate},
        TBadCase{"06 Nov 1994 08:49:60", NotADate},
        TBadCase{"06 Nov 1994 08:49:3", NotADate},
        TBadCase{"06 Nov 1994 +2400", NotADate},
        TBadCase{"06 Nov 1994 08:49+01", NotADate},
        TBadCase{"06 Nov 1994 08:49:37Z+0100", NotADate},
        TBadCase{"06 Nov 1994 CET", NotADate},                       // zone names other than GMT/UTC
        TBadCase{"1994-11-06x", NotADate},
        TBadCase{"1994/11/06", NotADate},
        TBadCase{"06 Nov 19945", NotADate},
        TBadCase{"123 Nov 1994", NotADate},
        TBadCase{"1994-13-01", "there is no such day"},
        TBadCase{"1994-00-10", "there is no such day"},
        TBadCase{"1900-02-29", "there is no such day"},              // 1900 was no leap year
        TBadCase{"31 Apr 1994", "there is no such day"},
        TBadCase{"1994-11-00", "there is no such day"},
        TBadCase{"Mon, 06 Nov 1994 08:49:37 GMT", "the weekday does not match the date"},
        TBadCase{"1899-12-31", "the year must lie between 1900 and 9999"},
        TBadCase{"0001-01-01", "the year must lie between 1900 and 9999"},
        TBadCase{"1900-01-01 00:00:00 +0100", "the year must lie between 1900 and 9999"},
        TBadCase{"9999-12-31 23:30:00 -0100", "the year must lie between 1900 and 9999"},
        TBadCase{"-Sun, 06 Nov 1994 08:49:37 GMT",
                 "a date after '-' asks for If-Unmodified-Since, which is not sent; give the date alone"}));

} // namespace
