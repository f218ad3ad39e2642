// Writes a synthetic Claude Code corpus:
//   quorvane-corpus-gen --out DIR [--mb 1024] [--seed 1] [--files 2000]
//     [--output-scale 1] [--large-share 0.44] [--subagent-share 0.25] [--projects 0]
#include "corpus.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

// Reads the command line as pairs of option and value over the defaults in CorpusOptions, so an
// option left out keeps its default and one given twice keeps the last value. The exit status is 0
// after a finished corpus, 1 when generation throws and 2 for a bad command line, in which case
// nothing is generated.
int main(int argc, char** argv) {
    quorvane::bench::CorpusOptions options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i], value = argv[i + 1];
        if (option == "--out")
            options.root = value;
        else if (option == "--mb")
            options.bytes = std::atoll(value.c_str()) << 20;
        else if (option == "--seed")
            options.seed = std::strtoull(value.c_str(), nullptr, 10);
        else if (option == "--files")
            options.files = std::atoi(value.c_str());
        else if (option == "--output-scale")
            options.outputScale = std::atof(value.c_str());
        else if (option == "--large-share")
            options.largeShare = std::atof(value.c_str());
        else if (option == "--subagent-share")
            options.subagentShare = std::atof(value.c_str());
        else if (option == "--projects")
            options.projects = std::atoi(value.c_str());
        else {
            std::fprintf(stderr, "unknown option %s\n", option.c_str());
            return 2;
        }
    }
    // With the program name counted, complete pairs make argc odd. An even argc means a last
    // option without its value, which the loop above stopped short of and never looked at.
    if (options.root.empty() || argc % 2 == 0) {
        std::fputs("usage: quorvane-corpus-gen --out DIR [--mb 1024] [--seed 1] [--files 2000]\n"
                   "  [--output-scale 1] [--large-share 0.44] [--subagent-share 0.25] "
                   "[--projects 0]\n",
                   stderr);
        return 2;
    }
    try {
        const auto began = std::chrono::steady_clock::now();
        const auto stats = quorvane::bench::generateCorpus(options);
        std::printf(
            "%d files (%d sessions, %d sub-agent files), %lld lines, %.1f MB, largest "
            "file %.1f MB, largest line %.1f KB, in %.1f s\n",
            stats.files, stats.sessions, stats.subagentFiles, static_cast<long long>(stats.lines),
            static_cast<double>(stats.bytes) / 1e6,
            static_cast<double>(stats.largestFileBytes) / 1e6,
            static_cast<double>(stats.largestLineBytes) / 1e3,
            std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
