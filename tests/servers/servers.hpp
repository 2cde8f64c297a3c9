// The tests' web servers (tests/servers/serve.py), each started on
// 127.0.0.1 at a port it found free and stopped at the end of the object's
// life: Debian's nginx over HTTP or HTTPS (a test CA made with the openssl
// command), and a small server of our own that misbehaves as a test asks.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace servers {

// The proxies of the environment would take even 127.0.0.1 elsewhere:
// the tests' processes (and what they start) run without them.
void withoutProxies();

class Server {
public:
    // Runs `serve.py ARGS...`; waits for its ports (at most 20 s).
    explicit Server(const std::vector<std::string>& args);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    int port() const { return ports_.at(0); }
    // nginx with TLS also serves plain HTTP on a port of its own.
    int plainPort() const { return ports_.at(1); }

private:
    void stop();

    int pid_ = -1;
    int input_ = -1;  // its standard input: closed, it stops
    std::vector<int> ports_;
};

// A test CA and a certificate it signed in `dir` (ca.pem, server.pem,
// server.key): for 127.0.0.1 and localhost, or for the host name `host`
// alone.
void makeCertificates(const std::filesystem::path& dir, const std::string& host = "");

// nginx serving `root`, its configuration and logs in `work`
// (work/access.log: "URI STATUS RANGE" per request); HTTPS when `tls`
// names the directory of makeCertificates.
class Nginx : public Server {
public:
    Nginx(const std::filesystem::path& root, const std::filesystem::path& work,
          const std::filesystem::path& tls = {});
    std::string url() const;
    // The access log once nginx has logged what it served: it writes a
    // request's line after the last byte has gone, so a client can be done
    // before its line is. Read when unchanged for 300 ms (at most 10 s).
    std::string accessLog() const;
    // The access log once it holds `text` (at most 10 s; then as it is).
    std::string accessLogWith(const std::string& text) const;
    // work/connections.log, once nginx has logged what it served:
    // "CONNECTION REQUESTS URI STATUS" per request (the connection's serial
    // number, and how many requests it has carried with this one).
    std::string connectionsLog() const;

private:
    std::filesystem::path work_;
    bool tls_;
};

// A caching reverse proxy (nginx's proxy_cache) in front of an origin nginx
// serving `root` with the headers a mirror sends (docs/publisher.md), both
// on 127.0.0.1, their configurations, logs and the proxy's cache in `work`.
class CachingProxy : public Server {
public:
    CachingProxy(const std::filesystem::path& root, const std::filesystem::path& work);
    // The proxy's URL: what the machines are given.
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port()); }
    // The origin's access log, one line per request it served:
    // 'STATUS BYTES "REQUEST" inm=IF-NONE-MATCH ims=IF-MODIFIED-SINCE' ("-"
    // for a header not sent), once unchanged for 300 ms (at most 10 s).
    std::string originLog() const;

private:
    std::filesystem::path work_;
};

// The misbehaving server serving `root`, breaking the rules the JSON text
// `rules` gives for each file (serve.py documents them); every request is
// logged to root/../requests.log.
class Misbehaving : public Server {
public:
    Misbehaving(const std::filesystem::path& root, const std::string& rules);
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port()); }
};

}  // namespace servers
