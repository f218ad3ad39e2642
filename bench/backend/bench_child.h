#pragma once

// What the benchmarks share: a child program run with its time and peak
// memory, and the printing of figures beside their goals.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace quorvane::bench {

using Clock = std::chrono::steady_clock;

inline std::string envOr(const char* name, const std::string& fallback) {
    const char* value = std::getenv(name);
    return value && *value ? value : fallback;
}

inline double secondsSince(Clock::time_point began) {
    return std::chrono::duration<double>(Clock::now() - began).count();
}

struct ChildRun {
    int exitCode = -1;
    double wall = 0;
    double cpu = 0;
    double peakMb = 0;
    std::string out;
};

// Runs a program with exactly the given environment, timing it and reading its
// peak resident memory from the kernel's accounting.
inline ChildRun runChild(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        return {};
    std::vector<std::string> envText;
    for (const auto& [name, value] : env)
        envText.push_back(name + "=" + value);
    std::vector<char*> args, envs;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    for (std::string& entry : envText)
        envs.push_back(entry.data());
    envs.push_back(nullptr);

    const auto began = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipeFds[1], 1);
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        ::execve(args[0], args.data(), envs.data());
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    ChildRun run;
    char buffer[4096];
    for (ssize_t got; (got = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;)
        run.out.append(buffer, static_cast<std::size_t>(got));
    ::close(pipeFds[0]);
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    run.wall = secondsSince(began);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6;
    };
    run.cpu = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    run.peakMb = static_cast<double>(usage.ru_maxrss) / 1024.0;
    return run;
}

inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

inline void row(const char* what, const std::string& figures, const char* target) {
    std::printf("  %-34s %-48s %s\n", what, figures.c_str(), target);
}

inline std::string format(const char* pattern, double a, double b = 0, double c = 0, double d = 0) {
    char text[160];
    std::snprintf(text, sizeof text, pattern, a, b, c, d);
    return text;
}

} // namespace quorvane::bench
