// The date of -z/--time-cond, read the way people and servers write dates:
// "Sun, 06 Nov 1994 08:49:37 GMT" (what servers send), "Sunday, 06-Nov-94
// 08:49:37 GMT", "Sun Nov  6 08:49:37 1994", "1994-11-06" and
// "1994-11-06T08:49:37Z". A date without a zone is in GMT; "+0100"-style
// offsets are taken into account.
#pragma once

#include <string>

// On success, dateTime holds the date as a TDateTime (days since 30 Dec 1899,
// the fraction the time of day, in GMT) and the result is empty; otherwise the
// result says what is wrong and dateTime is untouched. Years 1900 to 9999.
std::string ParseDateText(const std::string& text, double& dateTime);
