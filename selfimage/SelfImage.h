// The program's own executable file as a store of named blocks, and the commit
// of a changed image by self-replacement through a temporary copy.
//
// Block layout: "SO!#" + NAME, the payload's raw bytes, "EO!#" + NAME, with NAME
// upper-cased (ASCII letters only). The markers are built at run time from
// lower-case prefixes so that the executable itself never contains them.
#pragma once

#include <string>

class TStream;

// The image of the program's own file, as last loaded plus changes in memory;
// empty means not loaded.
extern std::string SelfImage;

// In the temporary-copy role: the file name of the program to replace.
extern std::string TargetFileName;

void LoadSelfImage();
std::string ReadBlock(const std::string& name);
void RemoveBlock(const std::string& name, std::string& image);
void AppendBlock(const std::string& name, const std::string& payload, std::string& image);
void AddBlock(const std::string& name, const std::string& payload);
std::string StreamToText(TStream& stream);

void WriteImageFile(const std::string& image, const std::string& fileName);
void CommitSelfImage();
void StartupHandOff();
void WaitPumping(int milliseconds);
std::string EncodeSpaces(const std::string& text);
std::string DecodeSpaces(const std::string& text);
