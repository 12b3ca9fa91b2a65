// Reading a date in any of the usual HTTP and ISO forms, word by word: the
// order of the words differs between the forms, their shapes do not.
#include "DateText.h"

#include "AsciiText.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <vector>

namespace {

const char* const MonthNames[] = {"january", "february", "march",     "april",   "may",      "june",
                                  "july",    "august",   "september", "october", "november", "december"};
const char* const WeekdayNames[] = {"monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday"};

const std::string NotADate =
    "not a date; give one such as \"Sun, 06 Nov 1994 08:49:37 GMT\" or 1994-11-06";

bool Digits(const std::string& s, size_t from, size_t count)
{
    if (from + count > s.size())
        return false;
    return std::all_of(s.begin() + static_cast<std::ptrdiff_t>(from), s.begin() + static_cast<std::ptrdiff_t>(from + count),
                       [](char c) { return c >= '0' && c <= '9'; });
}

int Number(const std::string& s, size_t from, size_t count)
{
    return std::stoi(s.substr(from, count));
}

// A name given in full or by its first three letters: its 1-based place in
// the list, 0 when it is none of them.
int NameIndex(const std::string& word, const char* const* names, int count)
{
    const std::string w = LowerAscii(word);
    for (int i = 0; i < count; ++i)
        if (w == names[i] || (w.size() == 3 && std::string(names[i]).compare(0, 3, w) == 0))
            return i + 1;
    return 0;
}

bool LeapYear(int y)
{
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int DaysInMonth(int y, int m)
{
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && LeapYear(y) ? 29 : days[m - 1];
}

// Days from 1 Jan 1970 to the given Gregorian date (civil-from-days inverted).
long long DaysFromCivil(long long y, long long m, long long d)
{
    y -= m <= 2 ? 1 : 0;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const long long yoe = y - era * 400;
    const long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

struct TDateParts {
    std::optional<int> Year, Month, Day, Weekday;
    std::optional<int> Seconds;      // of the day
    std::optional<int> ZoneSeconds;  // east of GMT
    bool TwoDigitYear = false;
};

// "Nov" style day-month-year with dashes (dd-Mon-yy or dd-Mon-yyyy).
bool TakeDashedDate(const std::string& t, TDateParts& p)
{
    const auto a = t.find('-');
    const auto b = t.find('-', a == std::string::npos ? a : a + 1);
    if (a == std::string::npos || b == std::string::npos || a == 0 || a > 2 || !Digits(t, 0, a))
        return false;
    const int month = NameIndex(t.substr(a + 1, b - a - 1), MonthNames, 12);
    const size_t yearLength = t.size() - b - 1;
    if (month == 0 || (yearLength != 2 && yearLength != 4) || !Digits(t, b + 1, yearLength))
        return false;
    p.Day = Number(t, 0, a);
    p.Month = month;
    p.Year = Number(t, b + 1, yearLength);
    p.TwoDigitYear = yearLength == 2;
    return true;
}

bool TakeTime(const std::string& t, TDateParts& p)
{
    // hh:mm or hh:mm:ss, the hour in one or two digits.
    const auto colon = t.find(':');
    if (colon == std::string::npos || colon == 0 || colon > 2 || !Digits(t, 0, colon))
        return false;
    const std::string rest = t.substr(colon + 1);
    if (!(rest.size() == 2 && Digits(rest, 0, 2)) && !(rest.size() == 5 && Digits(rest, 0, 2) && rest[2] == ':' && Digits(rest, 3, 2)))
        return false;
    const int h = Number(t, 0, colon), m = Number(rest, 0, 2), s = rest.size() == 5 ? Number(rest, 3, 2) : 0;
    if (h > 23 || m > 59 || s > 59)
        return false;
    p.Seconds = h * 3600 + m * 60 + s;
    return true;
}

bool Once(const std::optional<int>& slot)
{
    return !slot.has_value();
}

// One word of the date; false when it fits no part, or a part comes twice.
bool TakeWord(const std::string& word, TDateParts& p)
{
    std::string t = word;
    // An offset written "+01:00" is the same as "+0100".
    if (t.size() == 6 && (t[0] == '+' || t[0] == '-') && t[3] == ':')
        t.erase(3, 1);
    // An ISO date and time glued by 'T', a time followed by 'Z' or an offset.
    if (t.size() > 11 && (t[10] == 'T' || t[10] == 't') && Digits(t, 0, 4) && t[4] == '-')
        return TakeWord(t.substr(0, 10), p) && TakeWord(t.substr(11), p);
    if (t.find(':') != std::string::npos) {
        if (t.size() > 1 && (t.back() == 'Z' || t.back() == 'z'))
            return TakeWord(t.substr(0, t.size() - 1), p) && TakeWord("Z", p);
        const auto sign = t.find_first_of("+-", 1);
        if (sign != std::string::npos)
            return TakeWord(t.substr(0, sign), p) && TakeWord(t.substr(sign), p);
    }

    const std::string lower = LowerAscii(t);
    if (lower == "gmt" || lower == "utc" || lower == "ut" || lower == "z") {
        if (!Once(p.ZoneSeconds))
            return false;
        p.ZoneSeconds = 0;
        return true;
    }
    if (const int month = NameIndex(t, MonthNames, 12)) {
        if (!Once(p.Month))
            return false;
        p.Month = month;
        return true;
    }
    if (const int weekday = NameIndex(t, WeekdayNames, 7)) {
        if (!Once(p.Weekday))
            return false;
        p.Weekday = weekday - 1;
        return true;
    }
    if (t.size() == 5 && (t[0] == '+' || t[0] == '-') && Digits(t, 1, 4)) {
        const int h = Number(t, 1, 2), m = Number(t, 3, 2);
        if (!Once(p.ZoneSeconds) || h > 23 || m > 59)
            return false;
        p.ZoneSeconds = (t[0] == '-' ? -1 : 1) * (h * 3600 + m * 60);
        return true;
    }
    if (t.find(':') != std::string::npos)
        return Once(p.Seconds) && TakeTime(t, p);
    if (t.size() == 10 && Digits(t, 0, 4) && t[4] == '-' && Digits(t, 5, 2) && t[7] == '-' && Digits(t, 8, 2)) {
        if (!Once(p.Year) || !Once(p.Month) || !Once(p.Day))
            return false;
        p.Year = Number(t, 0, 4);
        p.Month = Number(t, 5, 2);
        p.Day = Number(t, 8, 2);
        return true;
    }
    if (t.find('-') != std::string::npos)
        return Once(p.Year) && Once(p.Month) && Once(p.Day) && TakeDashedDate(t, p);
    if (t.size() == 4 && Digits(t, 0, 4)) {
        if (!Once(p.Year))
            return false;
        p.Year = Number(t, 0, 4);
        return true;
    }
    if ((t.size() == 1 || t.size() == 2) && Digits(t, 0, t.size())) {
        // The day comes before the year in every form; a second short number
        // is a year of two digits.
        if (Once(p.Day)) {
            p.Day = Number(t, 0, t.size());
            return true;
        }
        if (!Once(p.Year) || t.size() != 2)
            return false;
        p.Year = Number(t, 0, 2);
        p.TwoDigitYear = true;
        return true;
    }
    return false;
}

} // namespace

std::string ParseDateText(const std::string& text, double& dateTime)
{
    if (!text.empty() && text[0] == '-')
        return "a date after '-' asks for If-Unmodified-Since, which is not sent; give the date alone";
    std::vector<std::string> words;
    std::string word;
    for (const char c : text + " ") {
        if (c == ' ' || c == ',') {
            if (!word.empty())
                words.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    TDateParts p;
    for (const std::string& w : words)
        if (!TakeWord(w, p))
            return NotADate;
    if (!p.Year || !p.Month || !p.Day)
        return NotADate;

    int year = *p.Year;
    if (p.TwoDigitYear)
        year += year < 70 ? 2000 : 1900;
    if (year < 1900 || year > 9999)
        return "the year must lie between 1900 and 9999";
    if (*p.Month < 1 || *p.Month > 12 || *p.Day < 1 || *p.Day > DaysInMonth(year, *p.Month))
        return "there is no such day";
    const long long days = DaysFromCivil(year, *p.Month, *p.Day);
    if (p.Weekday && ((days % 7 + 7 + 3) % 7) != *p.Weekday) // 1 Jan 1970 was a Thursday
        return "the weekday does not match the date";

    const long long seconds = (days + 25569) * 86400 + p.Seconds.value_or(0) - p.ZoneSeconds.value_or(0);
    // A zone's offset may carry the time across either end of the range
    // (1 Jan 1900 is day 2 of the count, 31 Dec 9999 day 2958465).
    if (seconds < 2 * 86400LL || seconds >= (2958465LL + 1) * 86400)
        return "the year must lie between 1900 and 9999";
    dateTime = static_cast<double>(seconds) / 86400.0;
    return {};
}
