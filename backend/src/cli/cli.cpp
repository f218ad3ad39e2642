/*
 * Runs the command line: runCli() picks one of four jobs, the service, seeding, a single ingest or
 * the MCP server, and turns exceptions into exit codes. The commands read their settings through
 * preparedConfig() and open the database through openDatabase(); all but seeding wrap it in a
 * LocalStore. serve() blocks the stop signals before it starts a thread, probes the address before
 * it opens the database, and at the end stops the server, the collector and the database in that
 * order. That order matters, because the server and the collector both work on the database.
 */
#include "cli/cli.h"

#include "cli/service_config.h"
#include "collect/collector.h"
#include "http/api_server.h"
#include "mcp/mcp_server.h"
#include "pricing/prices.h"
#include "seed/demo_data.h"
#include "store/data_files.h"
#include "store/database.h"
#include "store/event_store.h"
#include "util/errors.h"
#include "util/host.h"
#include "util/log.h"
#include "util/text.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#ifndef QUORVANE_VERSION
// Stands in when the build does not define the version; --version and the startup line print it.
#define QUORVANE_VERSION "0.0.0"
#endif

namespace quorvane::backend {

namespace {

// Counts from the moment a stop signal is taken, not from the end of the last request.
constexpr auto kShutdownDeadline = std::chrono::milliseconds(1800);

// Goes to stdout for --help, and is appended to the error text when a command or option is not
// understood.
const char* const kUsage =
    "Usage: quorvane-lite [--headless]\n"
    "       quorvane-lite seed [--days N] [--seed S] [--scale N] [--clear]\n"
    "       quorvane-lite ingest --once\n"
    "       quorvane-lite mcp\n"
    "       quorvane-lite --help | --version\n"
    "\n"
    "Without a command (or with --headless) runs the service: the HTTP API under\n"
    "/api/v1 until SIGTERM or SIGINT.\n"
    "\n"
    "seed      writes about --days (30) days of demonstration data, the same for the\n"
    "          same --seed (42); --scale multiplies the tasks; --clear only removes\n"
    "          the demonstration data. Real data is never touched.\n"
    "ingest    reads every collector's watch paths once and prints what it read\n"
    "mcp       MCP server on standard input/output (report_event, heartbeat,\n"
    "          usage_summary, recent_tasks)\n"
    "\n"
    "Environment: QUORVANE_HOST (127.0.0.1), QUORVANE_PORT (18081),\n"
    "QUORVANE_DATA_DIR ($XDG_DATA_HOME/QuorvaneLite/data), QUORVANE_DB_PATH\n"
    "(<data dir>/quorvane-lite.db), QUORVANE_<TOOL>_PATHS (;-separated),\n"
    "QUORVANE_POLL_MS (2000), QUORVANE_LOG (debug, info).\n";

// Both limits are included: with 1 to 3660, the texts "1" and "3660" pass while "0" and "3661"
// throw. The message names the option, so callers pass it as the user typed it.
std::int64_t parseCount(const std::string& option, const std::string& text, std::int64_t min,
                        std::int64_t max) {
    const auto value = parseWholeNumber(text);
    if (!value || *value < min || *value > max)
        throw UsageError(option + ": '" + text + "' is not a whole number from " +
                             std::to_string(min) + " to " + std::to_string(max),
                         kExitUnusableSetting);
    return *value;
}

bool isLoopback(const std::string& host) {
    return host == "localhost" || host.rfind("127.", 0) == 0 || host == "::1";
}

// Fails early with the right exit code: an unknown host is an unusable
// setting, an address in use is its own case.
void checkAddress(const std::string& host, int port) {
    // The braces zero the fields that are not set below, as getaddrinfo() requires of its hints.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* result = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &result) != 0 || !result)
        throw UsageError("QUORVANE_HOST: cannot resolve '" + host + "'", kExitUnusableSetting);
    // Probes only the first address found and closes the socket again. Another process can still
    // take the port after this, so serve() tests the result of server.bind() as well.
    const int sock = ::socket(result->ai_family, result->ai_socktype, result->ai_protocol);
    // Holds errno from bind(), because close() and freeaddrinfo() may overwrite it before the
    // error is reported.
    int bindErrno = 0;
    if (sock >= 0) {
        // Lets the probe succeed while old connections of an earlier run linger in TIME_WAIT; a
        // port with an active listener is still refused.
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (::bind(sock, result->ai_addr, result->ai_addrlen) != 0)
            bindErrno = errno;
        ::close(sock);
    }
    ::freeaddrinfo(result);
    const std::string address = host + ":" + std::to_string(port);
    if (bindErrno == EADDRINUSE)
        throw UsageError("cannot listen on " + address + ": address already in use",
                         kExitAddressInUse);
    // Other bind failures, such as a privileged port or an address this machine does not have,
    // count as an unusable setting: exit code 2 instead of 3.
    if (bindErrno != 0)
        throw UsageError("cannot listen on " + address + ": " + std::strerror(bindErrno),
                         kExitUnusableSetting);
}

// Turns a DatabaseError into a UsageError, so that a bad database path ends with exit code 2 and
// not with the general 1.
std::unique_ptr<Database> openDatabase(const ServiceConfig& config) {
    try {
        return std::make_unique<Database>(config.dbPath);
    } catch (const DatabaseError& error) {
        throw UsageError(std::string("database unusable: ") + error.what(), kExitUnusableSetting);
    }
}

// Called by serve() and ingestOnce() before they build a Collector. The data directory has to be
// prepared first, which preparedConfig() does.
void makeHooksFolder(const ServiceConfig& config) {
    try {
        makeDirectories(config.dataDir + "/hooks");
    } catch (const BackendError& error) {
        throw UsageError(std::string("data directory unusable: ") + error.what(),
                         kExitUnusableSetting);
    }
}

// The database and the one path events take into it, for this machine's agents.
struct LocalStore {
    // Members are initialised in the order they are declared, and events is built from the other
    // two, so it must stay declared last.
    explicit LocalStore(const ServiceConfig& config)
        : database(openDatabase(config)), prices(PriceTable::load(config.dataDir)),
          events(*database, prices, EventOrigin{localHostname(), localUserName(), false}) {}
    // A pointer, so that serve() can close the database at a chosen moment while the rest of the
    // store still exists.
    std::unique_ptr<Database> database;
    const PriceTable prices;
    EventStore events;
};

// Reads the settings and creates the folders in one step, so a command that holds a config can
// open files under it.
ServiceConfig preparedConfig() {
    ServiceConfig config = configFromEnvironment();
    prepareDataDir(config);
    return config;
}

// Runs the service until a signal or a server failure: 0 after a requested stop, 1 when the server
// ended by itself with an error. Problems during setup leave as UsageError.
int serve() {
    // Signals are taken by one thread; every thread started later inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    // Blocked signals stay pending until sigwait() takes them, so a SIGTERM during startup is
    // acted on once the signal thread runs. A thread started before this line would keep the
    // default action, which ends the process at once.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    const ServiceConfig config = preparedConfig();
    if (!isLoopback(config.host))
        logWarning("service", "listening on the non-loopback address " + config.host +
                                  ": other machines can reach the API");
    // Comes before the token, the hooks folder and the database, so a second instance on the same
    // port stops before it touches them.
    checkAddress(config.host, config.port);

    std::string token;
    try {
        token = loadOrCreateAdminToken(config.dataDir);
    } catch (const BackendError& error) {
        throw UsageError(std::string("data directory unusable: ") + error.what(),
                         kExitUnusableSetting);
    }
    makeHooksFolder(config);
    LocalStore store(config);
    Database& database = *store.database;

    Collector collector(database, store.events, config.dataDir);
    ApiServer server(ApiContext{database, store.events, token, config.host, config.port,
                                config.dataDir, executablePath(), &collector});
    // The port may have been taken since checkAddress() released it, hence the second report of
    // the same case.
    if (!server.bind())
        throw UsageError("cannot listen on " + config.host + ":" + std::to_string(config.port) +
                             ": address already in use",
                         kExitAddressInUse);

    // Has two readers in the signal thread: it tells a wake-up by serve() from a real signal, and
    // it ends the loop that keeps calling stop().
    std::atomic<bool> finished{false};
    std::thread signalThread([&] {
        int received = 0;
        sigwait(&signals, &received);
        if (finished.load())
            return; // woken by serve() itself after the server ended
        logInfo("service",
                std::string("stopping on ") + (received == SIGINT ? "SIGINT" : "SIGTERM"));
        // Requests in flight finish and commit; past the deadline the process
        // ends anyway (every write is one transaction, so nothing half-done stays).
        std::thread([] {
            // This thread captures nothing, so it may outlast the locals of serve(). When shutdown
            // takes less than 1.8 seconds, the process ends first and the thread with it.
            std::this_thread::sleep_for(kShutdownDeadline);
            logWarning("service", "shutdown deadline passed; exiting");
            // Skips destructors and exit handlers, so a thread that hangs cannot hold up the exit.
            std::_Exit(0);
        }).detach();
        // stop() only acts on a running server, so keep asking until it ran.
        while (!finished.load()) {
            server.stop();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });

    // Polling begins only once the port is held, so a failed bind leaves no collector thread to
    // stop.
    collector.start(pollIntervalFrom(processEnvironment()));
    std::fprintf(stderr, "quorvane-lite %s listening on http://%s:%d\n", QUORVANE_VERSION,
                 config.host.c_str(), config.port);
    std::fflush(stderr);
    // Blocks here for the life of the service.
    const bool ok = server.run();
    // Must be set before the signal is sent below; otherwise the thread would take that SIGTERM
    // for a real one and start the deadline.
    finished = true;
    // Wake the signal thread if no signal came, and wait for it: it uses
    // this function's locals.
    pthread_kill(signalThread.native_handle(), SIGTERM);
    signalThread.join();
    collector.stop();       // ends its pass early, committing what it read
    store.database.reset(); // closes the connections: the WAL is checkpointed
    // Tested only after the shutdown steps, so the database is closed on a failure too.
    if (!ok) {
        logError("service", "the HTTP server stopped unexpectedly");
        return 1;
    }
    return 0;
}

// Checks all options before it touches the disk. With --clear the other options are still
// validated but have no effect, and a repeated option keeps its last value.
int seed(const std::vector<std::string>& args) {
    SeedOptions options;
    bool clearOnly = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Takes the argument after the current one and moves i onto it, so the loop does not read
        // it as an option: in "--days 7", i goes from 0 to 1 here and to 2 in the loop.
        const auto value = [&]() -> const std::string& {
            if (i + 1 >= args.size())
                throw UsageError(arg + " needs a value", kExitUnusableSetting);
            return args[++i];
        };
        if (arg == "--days")
            options.days = static_cast<int>(parseCount(arg, value(), 1, 3660));
        else if (arg == "--seed")
            options.seed = static_cast<std::uint64_t>(
                parseCount(arg, value(), 0, std::numeric_limits<std::int64_t>::max()));
        else if (arg == "--scale")
            options.scale = static_cast<int>(parseCount(arg, value(), 1, 10000));
        else if (arg == "--clear")
            clearOnly = true;
        else
            throw UsageError("seed: unknown option '" + arg + "'\n" + kUsage, kExitUnusableSetting);
    }
    // Reached only with valid options, so a typing error creates no folder or database.
    const ServiceConfig config = preparedConfig();
    std::unique_ptr<Database> database = openDatabase(config);
    if (clearOnly) {
        clearDemoData(*database);
        std::printf("removed the demonstration data from %s\n", config.dbPath.c_str());
        return 0;
    }
    const PriceTable prices = PriceTable::load(config.dataDir);
    const SeedSummary summary = seedDemoData(*database, prices, options, nowMillis());
    std::printf("seeded %lld tasks with %lld events over %d days (seed %llu) into %s\n",
                static_cast<long long>(summary.tasks), static_cast<long long>(summary.events),
                options.days, static_cast<unsigned long long>(options.seed), config.dbPath.c_str());
    return 0;
}

// Builds the same store and collector as serve(), but runs the passes in this thread and needs no
// stop().
int ingestOnce(const std::vector<std::string>& args) {
    if (args != std::vector<std::string>{"--once"})
        throw UsageError("ingest: expected --once\n" + std::string(kUsage), kExitUnusableSetting);
    const ServiceConfig config = preparedConfig();
    makeHooksFolder(config);
    LocalStore store(config);
    Collector collector(*store.database, store.events, config.dataDir);
    // A store too large for one pass is read a portion per pass: go on
    // while a pass leaves files unfinished and still finds something new.
    PassSummary summary = collector.runPass();
    // Ends when a pass finds no events or leaves no file unfinished. Passes that find 500, 200 and
    // 0 events with files still unfinished give a total of 700 after the third.
    for (PassSummary more = summary; more.events > 0 && collector.unfinished();) {
        more = collector.runPass();
        summary.add(more);
    }
    std::printf("ingested %lld files, %lld lines, %lld events, %lld tasks, %lld bytes in %.3f s, "
                "%lld errors\n",
                static_cast<long long>(summary.files), static_cast<long long>(summary.lines),
                static_cast<long long>(summary.events), static_cast<long long>(summary.tasks),
                static_cast<long long>(summary.bytes), summary.seconds,
                static_cast<long long>(summary.errors));
    // Read errors are printed but do not change the exit code, which stays 0.
    if (const auto error = collector.status().lastError)
        std::fprintf(stderr, "last error: %s\n", error->c_str());
    return 0;
}

// Standard output belongs to the protocol, so nothing on this path may print there. With SIGPIPE
// ignored, a client that goes away makes a write fail instead of killing the process.
int mcp() {
    ::signal(SIGPIPE, SIG_IGN);
    LocalStore store(preparedConfig());
    McpServer server(*store.database, store.events);
    server.serve(std::cin, std::cout);
    return 0;
}

} // namespace

// Returns the exit code of the chosen command. The umask is set before any command runs, since it
// applies only to files created later: a file asked for with mode 0666 gets 0600.
int runCli(int argc, char** argv) {
    // Everything written (database, its -wal and -shm, token, hooks folder)
    // is for this user only.
    ::umask(077);
    std::vector<std::string> args(argv + 1, argv + argc);
    try {
        // Handles the empty list first, which is what makes args[0] valid in the tests below.
        if (args.empty() || (args.size() == 1 && args[0] == "--headless"))
            return serve();
        if (args[0] == "--help" || args[0] == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (args[0] == "--version") {
            std::printf("quorvane-lite %s\n", QUORVANE_VERSION);
            return 0;
        }
        if (args[0] == "seed")
            return seed(std::vector<std::string>(args.begin() + 1, args.end()));
        if (args[0] == "ingest")
            return ingestOnce(std::vector<std::string>(args.begin() + 1, args.end()));
        // Compares the whole list, so "mcp" followed by anything else falls through to the
        // unknown-argument error.
        if (args == std::vector<std::string>{"mcp"})
            return mcp();
        throw UsageError("unknown argument '" + args[0] + "'\n" + kUsage, kExitUnusableSetting);
    } catch (const UsageError& error) {
        // Caught ahead of the general handler, so that the exit code chosen at the throw is kept.
        std::fprintf(stderr, "quorvane-lite: %s\n", error.what());
        return error.exitCode();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "quorvane-lite: %s\n", error.what());
        return 1;
    }
}

} // namespace quorvane::backend
