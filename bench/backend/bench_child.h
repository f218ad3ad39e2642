#pragma once

// What the benchmarks share: a child program run with its time and peak
// memory, and the printing of figures beside their goals.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// A program's arguments and environment as execve takes them, made before a
// fork so the child only calls execve.
class Exec {
public:
    Exec(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
        for (const auto& [name, value] : env)
            m_envText.push_back(name + "=" + value);
        for (const std::string& arg : argv)
            m_args.push_back(const_cast<char*>(arg.c_str()));
        m_args.push_back(nullptr);
        for (std::string& entry : m_envText)
            m_envs.push_back(entry.data());
        m_envs.push_back(nullptr);
    }
    void run() { ::execve(m_args[0], m_args.data(), m_envs.data()); }

private:
    std::vector<std::string> m_envText;
    std::vector<char*> m_args, m_envs;
};

// Runs a program with exactly the given environment, timing it and reading its
// peak resident memory from the kernel's accounting.
inline ChildRun runChild(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        return {};
    Exec exec(argv, env);

    const auto began = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipeFds[1], 1);
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        exec.run();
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

// Starts a program with exactly the given environment, its output discarded;
// the caller ends it and waits for it.
inline pid_t startChild(const std::vector<std::string>& argv,
                        const std::map<std::string, std::string>& env) {
    Exec exec(argv, env);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        exec.run();
        ::_exit(127);
    }
    return pid;
}

// CPU a running child has used so far (user and system), in clock ticks.
inline long long childCpuTicks(pid_t pid) {
    std::FILE* file = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!file)
        return 0;
    char text[1024] = {};
    const std::size_t got = std::fread(text, 1, sizeof text - 1, file);
    std::fclose(file);
    // Fields after the command's closing parenthesis, from the state (field 3).
    const char* rest = std::strrchr(text, ')');
    if (!rest || got == 0)
        return 0;
    long long utime = 0, stime = 0;
    std::sscanf(rest + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lld %lld", &utime, &stime);
    return utime + stime;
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
