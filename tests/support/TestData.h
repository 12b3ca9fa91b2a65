// Test documents: reproducible binary data, text pages of an exact size, and
// whole-file reads and writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// n pseudo-random bytes, the same for the same seed on every machine; long
// runs hold every byte value, zero, CR and LF included.
std::string RandomTestBytes(std::size_t n, std::uint64_t seed = 1);

// An HTML page of exactly n bytes (plain lines of text for small n).
std::string TextPageOfSize(std::size_t n);

// Writes bytes to path, creating missing parent directories; the file is
// readable by everyone so that a server dropping privileges can serve it.
void WriteTestFile(const std::string& path, std::string_view bytes);

// Writes RandomTestBytes(n, seed) to path without holding it all in memory,
// so benchmarks can make files of a gigabyte.
void WriteRandomTestFile(const std::string& path, std::uint64_t n, std::uint64_t seed = 1);

// The whole file; throws std::system_error when it cannot be read.
std::string ReadTestFile(const std::string& path);
