// The plan of a run: one transfer per URL (those of the command line, then
// those of the input files), each with the place its document goes: a file
// named by -o or -O (in the output folder) or standard output.
#pragma once

#include "GetOptions.h"

#include <string>
#include <vector>

struct TPlannedTransfer {
    std::string Url;
    std::string FileName;          // -o or -O, output folder included; empty: none
    bool ToStdout = true;
    bool Refused = false;          // -O found no name: it fails without a request
};

class TTransferPlan {
public:
    // Reads the input files' URLs (name "-": the descriptor inFd) after the
    // command line's, and the lines of the -H files, and plans the transfers;
    // the options' URLs are taken.
    // False when there is nothing to run, with the reason in Failure.
    bool Make(TGetOptions& options, int inFd);

    std::vector<TPlannedTransfer> Transfers; // in URL order
    std::string Failure;

private:
    bool ReadInputFiles(TGetOptions& options, int inFd);
    // The lines of every -H @FILE in its place among the others.
    bool ReadHeaderFiles(TGetOptions& options);
};

// "FILE" put in DIR: a relative name goes under DIR, an absolute one and "-"
// (standard output) stay as they are.
std::string InOutputDir(const std::string& dir, const std::string& name);
