// The ASCII text rules of the whole program: letter case changed for the
// letters a to z and A to Z only, blanks (space and tab) trimmed, tails and
// case-blind equality compared byte by byte. Every other byte stays as it is.
#pragma once

#include <string>
#include <string_view>

std::string LowerAscii(std::string Text);
// Never inlined: the self-image store builds its block markers with it at run
// time, so that the markers' text never stands in the program as a constant.
std::string UpperAscii(std::string Text);
// Without the spaces and tabs at both ends.
std::string TrimBlanks(std::string_view Text);
bool EndsWith(std::string_view Text, std::string_view Tail);
// Equal when A to Z and a to z are taken as the same letters.
bool SameAsciiText(std::string_view A, std::string_view B);
