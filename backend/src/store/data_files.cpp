/*
 * Prepares the data directory and keeps the admin token in it. An existing token is checked for
 * file type, owner and mode before use; otherwise random bytes are encoded, written to a temporary
 * file and linked to the final name, so that processes starting together agree on one token.
 * System call failures that matter become BackendError with the errno text.
 */
#include "store/data_files.h"

#include "util/errors.h"
#include "util/text.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace quorvane::backend {

namespace {

std::string errnoText() {
    return std::strerror(errno);
}

void fillRandom(unsigned char* buffer, std::size_t size) {
    std::size_t filled = 0;
    while (filled < size) {
        // May return fewer bytes than asked for or be interrupted by a signal, so the loop goes on
        // from what is already filled.
        const ssize_t n = getrandom(buffer + filled, size - filled, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw BackendError("cannot read random bytes: " + errnoText());
        }
        filled += static_cast<std::size_t>(n);
    }
}

void writeAll(int fd, std::string_view data, const std::string& path) {
    std::size_t written = 0;
    while (written < data.size()) {
        const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw BackendError("cannot write " + path + ": " + errnoText());
        }
        written += static_cast<std::size_t>(n);
    }
}

std::string tokenFromFile(const std::string& path) {
    return trim(readWholeFile(path));
}

} // namespace

void makeDirectories(const std::string& path) {
    if (path.empty())
        throw BackendError("empty directory path");
    std::size_t pos = 0;
    while (pos != std::string::npos) {
        // Searching from pos + 1 steps over a leading slash: "/a/b" gives "/a", then "/a/b" once
        // find returns npos, which also ends the loop.
        pos = path.find('/', pos + 1);
        const std::string part = path.substr(0, pos);
        if (part.empty())
            continue;
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            throw BackendError("cannot create directory " + part + ": " + errnoText());
    }
    struct stat info {};
    // EEXIST above also covers a plain file of that name, so the final path is checked to be a
    // directory.
    if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        throw BackendError(path + " is not a directory");
}

void checkPrivateDirectory(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        throw BackendError("cannot look at " + path + ": " + errnoText());
    if (!S_ISDIR(info.st_mode))
        throw BackendError(path + " is not a directory");
    if (info.st_uid != ::geteuid())
        throw BackendError(path + " belongs to another user");
    // 022 is the write bit of group and others: 0755 passes, while 0775 leaves 020 and is refused.
    if ((info.st_mode & 022) != 0)
        throw BackendError(path + " is writable by other users (chmod 700 it)");
}

std::string readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw BackendError("cannot read " + path + ": " + errnoText());
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad())
        throw BackendError("cannot read " + path);
    return buffer.str();
}

std::string loadOrCreateAdminToken(const std::string& dataDir) {
    const std::string path = dataDir + "/" + kAdminTokenFile;
    struct stat info {};
    // lstat does not follow links, so a symbolic link is refused as not regular, wherever it
    // points.
    if (::lstat(path.c_str(), &info) == 0) {
        if (!S_ISREG(info.st_mode))
            throw BackendError(path + " is not a regular file");
        if (info.st_uid != ::geteuid())
            throw BackendError(path + " belongs to another user");
        std::string token = tokenFromFile(path);
        if (!token.empty() && (info.st_mode & 077) != 0)
            throw BackendError(path + " can be read or changed by other users (chmod 600 it)");
        if (!token.empty())
            return token;
        // An empty file holds no usable token (and no secret); replace it below.
        ::unlink(path.c_str());
    }

    unsigned char bytes[32];
    fillRandom(bytes, sizeof bytes);
    const std::string token = base64UrlUnpadded(bytes, sizeof bytes);

    // In the data directory itself, because link() cannot cross file systems. mkstemp fills in the
    // X characters in place.
    std::string temp = dataDir + "/.admin-token.XXXXXX";
    const int fd = ::mkstemp(temp.data()); // mode 0600
    if (fd < 0)
        throw BackendError("cannot create a file in " + dataDir + ": " + errnoText());
    try {
        ::fchmod(fd, 0600);
        writeAll(fd, token, temp);
        // The contents must reach the disk before the final name exists, or a crash could leave
        // that name on an incomplete file.
        if (::fsync(fd) != 0)
            throw BackendError("cannot write " + temp + ": " + errnoText());
    } catch (...) {
        ::close(fd);
        ::unlink(temp.c_str());
        throw;
    }
    ::close(fd);
    // link() never replaces: when another process wrote a token meanwhile,
    // that one stands and is used.
    const int linked = ::link(temp.c_str(), path.c_str());
    // Saved now because the unlink below can overwrite errno.
    const int linkErrno = errno;
    ::unlink(temp.c_str());
    if (linked != 0) {
        // The other process also links only after writing everything, so a file found here holds
        // its full token.
        if (linkErrno == EEXIST)
            return tokenFromFile(path);
        throw BackendError("cannot create " + path + ": " + std::strerror(linkErrno));
    }
    // Syncing the directory makes the new name itself last through a crash; this is best effort,
    // and a failure does not reject the token.
    const int dirFd = ::open(dataDir.c_str(), O_RDONLY | O_DIRECTORY);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return token;
}

} // namespace quorvane::backend
