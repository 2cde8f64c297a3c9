#include "sign/agent.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "cli/failure.hpp"
#include "cli/opening.hpp"
#include "core/envelope.hpp"
#include "sign/io.hpp"

namespace sign {

using cli::Failure;
using cli::quote;
using cli::readFile;
using cli::withErrno;
namespace {

// Message types of the agent protocol.
constexpr unsigned char agentFailure = 5;
constexpr unsigned char requestIdentities = 11;
constexpr unsigned char identitiesAnswer = 12;
constexpr unsigned char signRequest = 13;
constexpr unsigned char signResponse = 14;

constexpr std::string_view keyType = "ssh-ed25519";
// No reply we accept is longer: a list of a few hundred keys fits.
constexpr std::uint32_t maxReplyBytes = 256 * 1024;

void putU32(std::string& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(value >> shift & 0xFF);
}

void putString(std::string& out, std::string_view text) {
    putU32(out, static_cast<std::uint32_t>(text.size()));
    out += text;
}

// The wire form of an Ed25519 public key: its type name, then its 32 bytes.
std::string keyBlob(const mv::Key& key) {
    std::string blob;
    putString(blob, keyType);
    putString(blob, key.view());
    return blob;
}

// Reads the fields of a message, refusing anything short or left over.
class Fields {
public:
    Fields(std::string_view bytes, const char* what) : rest_(bytes), what_(what) {}
    std::uint32_t u32() {
        need(4);
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(rest_[i]);
        rest_.remove_prefix(4);
        return value;
    }
    std::string_view string() {
        const std::uint32_t length = u32();
        need(length);
        const std::string_view text = rest_.substr(0, length);
        rest_.remove_prefix(length);
        return text;
    }
    void end() const {
        if (!rest_.empty()) malformed();
    }

private:
    void need(std::size_t count) const {
        if (rest_.size() < count) malformed();
    }
    [[noreturn]] void malformed() const {
        throw Failure(std::string("malformed reply from the SSH agent (") + what_ + ")");
    }
    std::string_view rest_;
    const char* what_;
};

void sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t put = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) throw Failure(withErrno("cannot write to the SSH agent"));
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
}

void receiveExactly(int fd, char* into, std::size_t size) {
    while (size > 0) {
        const ssize_t got = ::read(fd, into, size);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw Failure(withErrno("cannot read from the SSH agent"));
        if (got == 0) throw Failure("the SSH agent closed the connection");
        into += got;
        size -= static_cast<std::size_t>(got);
    }
}

// One request, one reply: the reply's type and body.
std::pair<unsigned char, std::string> exchange(int fd, unsigned char type, std::string_view body) {
    std::string message;
    putU32(message, static_cast<std::uint32_t>(body.size() + 1));
    message += static_cast<char>(type);
    message += body;
    sendAll(fd, message);
    char header[4];
    receiveExactly(fd, header, sizeof header);
    const std::uint32_t length = Fields({header, 4}, "length").u32();
    if (length == 0 || length > maxReplyBytes) {
        throw Failure("malformed reply from the SSH agent (length " + std::to_string(length) + ")");
    }
    std::string reply(length, '\0');
    receiveExactly(fd, reply.data(), length);
    return {static_cast<unsigned char>(reply[0]), reply.substr(1)};
}

int connectToAgent() {
    const char* path = std::getenv("SSH_AUTH_SOCK");
    if (path == nullptr || *path == '\0') {
        throw Failure("no SSH agent: SSH_AUTH_SOCK is not set");
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof address.sun_path) {
        throw Failure("SSH_AUTH_SOCK is too long: " + quote(path));
    }
    std::strcpy(address.sun_path, path);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw Failure(withErrno("cannot make a socket for the SSH agent"));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        throw Failure(withErrno("cannot reach the SSH agent at " + quote(path)));
    }
    return fd;
}

bool agentHolds(int fd, const std::string& blob) {
    const auto [type, body] = exchange(fd, requestIdentities, {});
    if (type == agentFailure) throw Failure("the SSH agent refused to list its keys");
    if (type != identitiesAnswer) throw Failure("malformed reply from the SSH agent (type)");
    Fields fields(body, "key list");
    bool found = false;
    for (std::uint32_t count = fields.u32(); count > 0; --count) {
        if (fields.string() == blob) found = true;
        fields.string();  // the comment
    }
    fields.end();
    return found;
}

mv::Key keyFromBlob(std::string_view blob, const std::string& what) {
    Fields fields(blob, "key");
    const auto refuse = [&] { return Failure(what + " is not an ssh-ed25519 public key"); };
    try {
        if (fields.string() != keyType) throw refuse();
        const std::string_view bytes = fields.string();
        fields.end();
        if (bytes.size() != crypto_sign_PUBLICKEYBYTES) throw refuse();
        mv::Key key;
        std::copy(bytes.begin(), bytes.end(), key.bytes.begin());
        return key;
    } catch (const Failure&) {
        throw refuse();
    }
}

}  // namespace

mv::Key readSshPublicKey(const std::string& path) {
    const std::string name = "OpenSSH public key file " + quote(path);
    const std::string content = readFile(path, 16 * 1024, "OpenSSH public key file");
    const std::string_view line = std::string_view(content).substr(0, content.find('\n'));
    if (line.starts_with("-----BEGIN OPENSSH PRIVATE KEY-----")) {
        throw Failure(quote(path) + " is an OpenSSH private key; give its public key file, " +
                      quote(path + ".pub"));
    }
    const auto space = line.find(' ');
    if (space == std::string_view::npos || line.substr(0, space) != keyType) {
        throw Failure(name + " does not hold an ssh-ed25519 key");
    }
    std::string_view encoded = line.substr(space + 1);
    encoded = encoded.substr(0, encoded.find(' '));
    const auto blob = mv::uitB64url(encoded);
    if (!blob) throw Failure(name + ": the key is not valid base64");
    return keyFromBlob(*blob, name);
}

mv::Key publicKeyArgument(const std::string& text) {
    if (const auto key = mv::keyFromText(text)) return *key;
    // A path: a public key file as keygen -p writes it (the key's text on
    // one line), or else an OpenSSH public key file.
    const std::string content = readFile(text, 16 * 1024, "public key file");
    std::string_view line = std::string_view(content).substr(0, content.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line == "manifest-sign secret key") {
        throw Failure(quote(text) +
                      " is a secret key file; give the public key: its text, or the file keygen "
                      "-p wrote");
    }
    if (const auto key = line.size() == 43 ? mv::keyFromText(line) : std::nullopt) return *key;
    return readSshPublicKey(text);
}

AgentKey::AgentKey(const mv::Key& key) : key_(key), socket_(connectToAgent()) {
    try {
        if (!agentHolds(socket_, keyBlob(key_))) {
            throw Failure("the SSH agent does not hold the key " + publicKeyText());
        }
    } catch (...) {
        ::close(socket_);
        throw;
    }
}

AgentKey::~AgentKey() {
    ::close(socket_);
}

std::string AgentKey::publicKeyText() const {
    return key_.text();
}

std::string AgentKey::sign(std::string_view message) const {
    std::string request;
    putString(request, keyBlob(key_));
    putString(request, message);
    putU32(request, 0);  // no flags: ssh-ed25519 has no signature variants
    const auto [type, body] = exchange(socket_, signRequest, request);
    if (type == agentFailure) throw Failure("the SSH agent refused to sign");
    if (type != signResponse) throw Failure("malformed reply from the SSH agent (type)");
    Fields reply(body, "signature");
    Fields signature(reply.string(), "signature");
    reply.end();
    if (signature.string() != keyType)
        throw Failure("malformed reply from the SSH agent (signature type)");
    const std::string_view bytes = signature.string();
    signature.end();
    if (bytes.size() != crypto_sign_BYTES) {
        throw Failure("malformed reply from the SSH agent (signature length)");
    }
    return std::string(bytes);
}

}  // namespace sign
