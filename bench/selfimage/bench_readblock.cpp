// ReadBlock on a large image beside plain reading of the same file.
//   bench_readblock prepare SIZE FILE  writes a copy of this program with a
//                                      block "HTMLData" of SIZE bytes and a
//                                      block "Left" after it
//   FILE measure [REPEATS]             (run the copy) times, from a cold
//                                      SelfImage each time, ReadBlock("Left")
//                                      (found after the whole image),
//                                      ReadBlock("HTMLData") (a SIZE-byte
//                                      result), and reading the file into
//                                      memory, plain and into LargeText;
//                                      prints medians and ratios
#include "LargeText.h"
#include "SelfImage.h"
#include "SelfReplace.h"
#include "ProgramFile.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double Time(const std::function<void()>& f)
{
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// What any program must do to hold the file's bytes: size it, make room,
// read; the room either plain or as LargeText makes it for LoadSelfImage.
std::string PlainRead(const std::string& path, bool large)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    fstat(fd, &st);
    std::string bytes = large ? LargeText(static_cast<size_t>(st.st_size)) : std::string();
    bytes.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = read(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    close(fd);
    return bytes;
}

} // namespace

int main(int argc, char** argv)
{
    System::Init(argc, argv);
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "prepare" && argc == 4) {
        std::string payload(std::strtoull(argv[2], nullptr, 10), '\0');
        std::mt19937_64 random(1);
        for (size_t i = 0; i + 8 <= payload.size(); i += 8) {
            const uint64_t r = random();
            std::copy_n(reinterpret_cast<const char*>(&r), 8, payload.data() + i);
        }
        LoadSelfImage();
        AddBlock("HTMLData", payload);
        AddBlock("Left", "323");
        WriteImageFile(SelfImage, argv[3]);
        return 0;
    }
    if (mode != "measure") {
        std::fprintf(stderr, "usage: %s prepare SIZE FILE | FILE measure [REPEATS]\n", argv[0]);
        return 2;
    }
    const int repeats = argc > 2 ? std::atoi(argv[2]) : 9;
    std::vector<double> left, html, plain, large;
    size_t sink = 0;
    PlainRead(System::ProgramPath(), false); // warm the page cache
    for (int i = 0; i < repeats; ++i) {
        plain.push_back(Time([&] { sink += PlainRead(System::ProgramPath(), false).size(); }));
        large.push_back(Time([&] { sink += PlainRead(System::ProgramPath(), true).size(); }));
        left.push_back(Time([&] {
            SelfImage = std::string();
            sink += ReadBlock("Left").size();
        }));
        html.push_back(Time([&] {
            SelfImage = std::string();
            sink += ReadBlock("HTMLData").size();
        }));
    }
    const double p = Median(plain), g = Median(large), l = Median(left), h = Median(html);
    std::printf("image %zu bytes; medians of %d runs; ratios to the plain read / to the read into LargeText\n",
                SelfImage.size(), repeats);
    std::printf("plain read                 %8.2f ms\n", p);
    std::printf("read into LargeText        %8.2f ms  %.2f\n", g, g / p);
    std::printf("ReadBlock(\"Left\")          %8.2f ms  %.2f / %.2f\n", l, l / p, l / g);
    std::printf("ReadBlock(\"HTMLData\")      %8.2f ms  %.2f / %.2f\n", h, h / p, h / g);
    return sink == 0;
}
