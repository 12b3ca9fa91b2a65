// How many files and sockets the process may hold open at once, for a
// program that runs many transfers at the same time (tavelk-get -Z).
#pragma once

// Raises the process's limit of open descriptors to its hard limit and
// returns what it is now (POSIX). Windows has no such limit for sockets; its
// C runtime has a fixed number of descriptors, which the output files use, and
// that number is returned.
int RaiseDescriptorLimit();

// The descriptors of that limit one socket takes: 1 where a socket is a
// descriptor (POSIX), 0 where it is not (Windows).
int DescriptorsPerSocket();
