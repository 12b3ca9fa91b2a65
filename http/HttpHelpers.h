// The text helpers of the HTTP client: URL splitting, n-th occurrence search,
// extension change, base64/uu encoding and the date text of request fields.
// Pure functions: no state, no I/O, no exceptions.
#pragma once

#include <cstdint>
#include <string>

// The encodings EncodeBytes offers. Base64Mode2 gives exactly what Base64Mode gives.
enum class EncodingMode : uint8_t { UuMode = 0, Base64Mode = 1, Base64Mode2 = 2 };

// The system's way of cutting a text, positions 1-based: Count characters from
// Start; empty for a negative Count or a Start past the end; a Start below 1
// counts as 1; a Count past the end stops at the end.
std::string Copy(const std::string& s, long long Start, long long Count);

// Cuts Url into scheme, user, password, host, port and path. Every part is
// overwritten (empty when absent), so callers may pass their own fields; Url is
// taken by value so that one of those fields may also be the input.
void SplitUrl(std::string Url, std::string& Proto, std::string& User, std::string& Pass,
              std::string& Host, std::string& Port, std::string& Path);

// Result is a 1-based position, like every position of the system's texts.
// n > 0: start of the n-th occurrence of Find in Text counted from the left
// (overlapping occurrences count); with fewer occurrences, Length(Text) plus the
// number of missing ones. n < 0: start of the |n|-th occurrence counted from the
// right, or 0. n = 0, or an empty Find searched from the right: 0.
int FindOccurrence(const std::string& Find, const std::string& Text, int n);

// Replaces the extension after the last "." of Name by Ext, or appends "." + Ext.
void SetExtension(std::string& Name, const std::string& Ext);

// Base64 (RFC 2045 alphabet, "=" padding, no line breaks) or one uu line
// without its line end. A negative Count encodes nothing.
std::string EncodeBytes(EncodingMode Mode, const void* Bytes, int Count);
std::string EncodeText(EncodingMode Mode, const std::string& Text);

// "Ddd, DD Mon YYYY HH:MM:SS" of a TDateTime (days since 30 Dec 1899), no zone.
std::string FormatHttpDate(double D);
