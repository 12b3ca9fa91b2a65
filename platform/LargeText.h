// Room for a large text. A fresh buffer of many megabytes costs one page
// fault per 4 kB page on first touch, which on a virtual machine can cost
// more than reading the bytes; huge pages cut the faults by 512.
#pragma once

#include <cstddef>
#include <string>

// An empty text with room for capacity bytes, backed by huge pages where the
// system grants them (small capacities are an ordinary reserve).
std::string LargeText(size_t capacity);

// Makes room in text for capacity bytes, keeping its content; growth of a
// large text goes through LargeText.
void ReserveText(std::string& text, size_t capacity);
