// qzsamples: writes the sample system files, or prints a settings file that downloads them.
//   qzsamples OUTDIR             the demonstration files QZ1.sys, QZ2.sys, QZ4.sys, QZ6.sys and
//                                the quick ones QZ1-min.sys, QZ2-min.sys, QZ4-min.sys, QZ6-min.sys
//                                (the smallest ranges a normal download takes)
//   qzsamples --settings DEVICE  a QZDownSys.ini with COM1 on DEVICE and the demonstration ID code
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

#include "SampleImage.h"

namespace {

int Usage() {
    std::cerr << "usage: qzsamples OUTDIR\n"
                 "       qzsamples --settings DEVICE\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace qz::samples;
    if (argc != 2 && argc != 3) return Usage();
    const std::string first = argv[1];
    if (first == "--settings") {
        if (argc != 3) return Usage();
        std::cout << DemoSettingsText(argv[2]);
        return 0;
    }
    if (argc != 2 || first.starts_with("-")) return Usage();

    const std::filesystem::path folder = first;
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    std::vector<SampleJob> jobs = DemoSamples();
    for (std::uint8_t series : {1, 2, 4, 3}) {
        SampleJob quick = MinimalSample(series);
        // A normal download must program the identity page back: on a QZ2 or QZ4 the quick
        // range starts at that page (0xFE000) rather than at the last page of the flash.
        if (series == 2 || series == 4) quick.PlcAddress = quick.FileStartAddress = 0xFE000;
        jobs.push_back(quick);
    }
    for (const SampleJob& sample : jobs) {
        if (!WriteFile(folder / sample.Name, BuildSystemFile(sample))) {
            std::cerr << "qzsamples: cannot write " << (folder / sample.Name).string() << "\n";
            return 1;
        }
    }
    return 0;
}
