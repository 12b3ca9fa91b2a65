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
// large text goes through LargeText and moves the content with AppendText, so
// that growing never holds two whole copies.
void ReserveText(std::string& text, size_t capacity);

// Appends source to text and leaves source empty. A large source gives its
// memory back to the system piece by piece as it is copied: moving a document
// of many megabytes into an image needs room for one copy and a piece, not
// for two copies.
void AppendText(std::string& text, std::string&& source);
