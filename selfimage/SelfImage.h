// The program's own executable file as a store of named blocks: loading its
// image, and reading, removing and appending blocks in memory. Writing the
// image back is the commit of SelfReplace.h.
//
// Block layout: "SO!#" + NAME, the payload's raw bytes, "EO!#" + NAME, with NAME
// upper-cased (ASCII letters only). The markers are built at run time from
// lower-case prefixes so that the executable itself never contains them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

class TMemoryStream;
class TStream;

// The image of the program's own file, as last loaded plus changes in memory;
// empty means not loaded.
extern std::string SelfImage;

// --- Blocks. No I/O except LoadSelfImage and the loads that
// ReadBlock and AddBlock make when SelfImage is empty.
void LoadSelfImage();
std::string ReadBlock(const std::string& name);
void RemoveBlock(const std::string& name, std::string& image);
void AppendBlock(const std::string& name, const std::string& payload, std::string& image);
void AddBlock(const std::string& name, const std::string& payload);
std::string StreamToText(TStream& stream);

// The same without copying a document that may be as large as memory allows:
// ReadBlockView gives the payload as a view into SelfImage, valid until
// SelfImage changes; the payload of AppendBlock and AddBlock is moved in,
// its memory given back as it is copied; StreamToText takes the memory
// stream's bytes and leaves the stream empty at position 0.
std::string_view ReadBlockView(const std::string& name);
void AppendBlock(const std::string& name, std::string&& payload, std::string& image);
void AddBlock(const std::string& name, std::string&& payload);
std::string StreamToText(TMemoryStream&& stream);

// Upper-casing of the ASCII letters a to z only; the markers of a block name.
std::string UpperCase(const std::string& text);
std::string StartMarker(const std::string& name);
std::string EndMarker(const std::string& name);
