// What Windows reads from a program's resources, for the test of the
// programs' icon, manifest and version: the file is read as the system's
// Explorer and loader read it (GetFileVersionInfo, the resource functions),
// not by walking the PE format ourselves.
//
// Usage: resource_probe FILE. Writes, one per line:
//   fixed FILEVERSION PRODUCTVERSION           (each as a.b.c.d)
//   string KEY VALUE                           (each string of 040904B0)
//   translation LANGUAGE CODEPAGE              (hexadecimal)
//   icon GROUP WIDTH HEIGHT BITS               (each image of each icon group)
//   manifests COUNT FIRST                      (how many RT_MANIFEST resources,
//                                              the number of the first)
//   manifest                                   then the first one's text to the end
// Exit status 1 when the file cannot be read as a module or has no version.
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string Utf8(const wchar_t* text)
{
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    out.resize(out.empty() ? 0 : out.size() - 1);
    return out;
}

std::wstring Wide(const char* text)
{
    const int n = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text, -1, out.data(), n);
    out.resize(out.empty() ? 0 : out.size() - 1);
    return out;
}

std::string Version(DWORD high, DWORD low)
{
    return std::to_string(HIWORD(high)) + "." + std::to_string(LOWORD(high)) + "." + std::to_string(HIWORD(low)) + "." +
           std::to_string(LOWORD(low));
}

bool PrintVersion(const std::wstring& file)
{
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(file.c_str(), &ignored);
    if (size == 0)
        return false;
    std::vector<char> data(size);
    if (!GetFileVersionInfoW(file.c_str(), 0, size, data.data()))
        return false;
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) || length < sizeof *fixed)
        return false;
    std::printf("fixed %s %s\n", Version(fixed->dwFileVersionMS, fixed->dwFileVersionLS).c_str(),
                Version(fixed->dwProductVersionMS, fixed->dwProductVersionLS).c_str());
    for (const wchar_t* key : {L"CompanyName", L"FileDescription", L"FileVersion", L"InternalName", L"LegalCopyright",
                               L"OriginalFilename", L"ProductName", L"ProductVersion"}) {
        wchar_t* value = nullptr;
        const std::wstring path = std::wstring(L"\\StringFileInfo\\040904B0\\") + key;
        if (VerQueryValueW(data.data(), path.c_str(), reinterpret_cast<void**>(&value), &length) && value)
            std::printf("string %s %s\n", Utf8(key).c_str(), Utf8(value).c_str());
    }
    WORD* translation = nullptr;
    if (VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation), &length) &&
        length >= 4)
        std::printf("translation %04x %04x\n", translation[0], translation[1]);
    return true;
}

// An icon group as the resource holds it (GRPICONDIR and its entries).
#pragma pack(push, 2)
struct TGroupEntry {
    BYTE Width;
    BYTE Height;
    BYTE Colors;
    BYTE Reserved;
    WORD Planes;
    WORD BitCount;
    DWORD BytesInRes;
    WORD Id;
};
struct TGroupHeader {
    WORD Reserved;
    WORD Type;
    WORD Count;
};
#pragma pack(pop)

const void* ResourceData(HMODULE module, HRSRC resource, DWORD* size)
{
    HGLOBAL loaded = LoadResource(module, resource);
    *size = SizeofResource(module, resource);
    return loaded ? LockResource(loaded) : nullptr;
}

BOOL CALLBACK PrintIconGroup(HMODULE module, LPCWSTR type, LPWSTR name, LONG_PTR)
{
    HRSRC resource = FindResourceW(module, name, type);
    DWORD size = 0;
    const auto* data = static_cast<const BYTE*>(resource ? ResourceData(module, resource, &size) : nullptr);
    if (!data || size < sizeof(TGroupHeader))
        return TRUE;
    const auto* header = reinterpret_cast<const TGroupHeader*>(data);
    const std::string group = IS_INTRESOURCE(name) ? std::to_string(reinterpret_cast<ULONG_PTR>(name)) : Utf8(name);
    for (WORD i = 0; i < header->Count && sizeof *header + (i + 1u) * sizeof(TGroupEntry) <= size; ++i) {
        const auto* entry = reinterpret_cast<const TGroupEntry*>(data + sizeof *header) + i;
        // 0 stands for 256.
        std::printf("icon %s %d %d %d\n", group.c_str(), entry->Width ? entry->Width : 256,
                    entry->Height ? entry->Height : 256, entry->BitCount);
    }
    return TRUE;
}

// Every name of a type: a number, or 0 for a resource named by a string.
BOOL CALLBACK CollectName(HMODULE, LPCWSTR, LPWSTR name, LONG_PTR list)
{
    reinterpret_cast<std::vector<ULONG_PTR>*>(list)->push_back(IS_INTRESOURCE(name) ? reinterpret_cast<ULONG_PTR>(name) : 0);
    return TRUE;
}

} // namespace

int main(int argc, char** argv)
{
    _setmode(_fileno(stdout), _O_BINARY);
    if (argc != 2) {
        std::fprintf(stderr, "usage: resource_probe FILE\n");
        return 2;
    }
    const std::wstring file = Wide(argv[1]);
    if (!PrintVersion(file)) {
        std::fprintf(stderr, "no version resource in %s (error %lu)\n", argv[1], GetLastError());
        return 1;
    }
    HMODULE module = LoadLibraryExW(file.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    if (!module) {
        std::fprintf(stderr, "cannot read %s as a module (error %lu)\n", argv[1], GetLastError());
        return 1;
    }
    EnumResourceNamesW(module, RT_GROUP_ICON, PrintIconGroup, 0);
    std::vector<ULONG_PTR> manifests;
    EnumResourceNamesW(module, RT_MANIFEST, CollectName, reinterpret_cast<LONG_PTR>(&manifests));
    std::printf("manifests %zu %llu\n", manifests.size(),
                manifests.empty() ? 0ull : static_cast<unsigned long long>(manifests.front()));
    if (!manifests.empty() && manifests.front() != 0) {
        HRSRC resource = FindResourceW(module, MAKEINTRESOURCEW(manifests.front()), RT_MANIFEST);
        DWORD size = 0;
        const void* data = resource ? ResourceData(module, resource, &size) : nullptr;
        if (data) {
            std::printf("manifest\n");
            std::fwrite(data, 1, size, stdout);
        }
    }
    FreeLibrary(module);
    return 0;
}
