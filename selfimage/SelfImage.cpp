// The named blocks inside the program's own file: loading the image, and
// reading, removing and appending blocks in it.
#include "SelfImage.h"

#include "AsciiText.h"
#include "Exception.h"
#include "LargeText.h"
#include "Streams.h"
#include "ProgramFile.h"

#include <memory>

std::string SelfImage;

namespace {

// The prefixes stay lower-case in the executable; the upper-case markers
// exist only at run time, so the built program never contains them and the
// first marker found in an image always lies in the appended blocks.
const char StartPrefix[] = "so!#";
const char EndPrefix[] = "eo!#";

size_t Find(const std::string& image, const std::string& marker)
{
    return image.find(marker);
}

// The payload of the first block of that name in the image; empty when there
// is none. The end marker is searched from the first byte, not from the start
// marker: an end marker before the payload gives the empty text.
std::string_view Payload(const std::string& name, const std::string& image)
{
    const std::string start = StartMarker(name);
    const size_t s = Find(image, start);
    if (s == std::string::npos)
        return {};
    const size_t e = Find(image, EndMarker(name));
    const size_t payload = s + start.size();
    if (e == std::string::npos || e <= payload)
        return {};
    return std::string_view(image).substr(payload, e - payload);
}

} // namespace

std::string UpperCase(const std::string& text)
{
    // UpperAscii is never inlined, so the markers are never folded into
    // constants of the program.
    return UpperAscii(text);
}

std::string StartMarker(const std::string& name)
{
    return UpperCase(StartPrefix + name);
}

std::string EndMarker(const std::string& name)
{
    return UpperCase(EndPrefix + name);
}

namespace {

// The file this run was started from, not whatever file holds its path now.
std::unique_ptr<TFileStream> OpenProgramFile()
{
    try {
        return std::make_unique<TFileStream>(System::ProgramImageName(), TFileMode::OpenRead);
    } catch (const EFOpenError&) {
        throw EFOpenError("Cannot open file " + System::ProgramPath());
    }
}

} // namespace

void LoadSelfImage()
{
    const std::unique_ptr<TFileStream> opened = OpenProgramFile();
    TFileStream& file = *opened;
    std::string image = LargeText(static_cast<size_t>(file.Size()));
    image.resize(static_cast<size_t>(file.Size()));
    file.ReadBuffer(image.data(), static_cast<int64_t>(image.size()));
    SelfImage = std::move(image);
}

std::string_view ReadBlockView(const std::string& name)
{
    if (SelfImage.empty())
        LoadSelfImage();
    return Payload(name, SelfImage);
}

std::string ReadBlock(const std::string& name)
{
    const std::string_view payload = ReadBlockView(name);
    std::string result = LargeText(payload.size());
    result.append(payload);
    return result;
}

void RemoveBlock(const std::string& name, std::string& image)
{
    const std::string end = EndMarker(name);
    const size_t e = Find(image, end);
    const size_t s = Find(image, StartMarker(name));
    if (s == std::string::npos || e == std::string::npos || e <= s)
        return;
    image.erase(s, e + end.size() - s);
}

void AppendBlock(const std::string& name, const std::string& payload, std::string& image)
{
    const std::string start = StartMarker(name);
    ReserveText(image, image.size() + 2 * start.size() + payload.size());
    image += start;
    image += payload;
    image += EndMarker(name);
}

void AppendBlock(const std::string& name, std::string&& payload, std::string& image)
{
    const std::string start = StartMarker(name);
    ReserveText(image, image.size() + 2 * start.size() + payload.size());
    image += start;
    AppendText(image, std::move(payload));
    image += EndMarker(name);
}

void AddBlock(const std::string& name, const std::string& payload)
{
    if (SelfImage.empty())
        LoadSelfImage();
    AppendBlock(name, payload, SelfImage);
}

void AddBlock(const std::string& name, std::string&& payload)
{
    if (SelfImage.empty())
        LoadSelfImage();
    AppendBlock(name, std::move(payload), SelfImage);
}

std::string StreamToText(TStream& stream)
{
    stream.SetPosition(0);
    std::string text = LargeText(static_cast<size_t>(stream.Size()));
    text.resize(static_cast<size_t>(stream.Size()));
    stream.ReadBuffer(text.data(), static_cast<int64_t>(text.size()));
    stream.SetPosition(0);
    return text;
}

std::string StreamToText(TMemoryStream&& stream)
{
    return stream.TakeText();
}
