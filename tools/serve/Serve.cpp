// Runs the map server: cpp-httplib's server with a bounded pool of request
// threads, bounded requests and time-outs, until SIGINT or SIGTERM.
#include "Serve.hpp"

#include <httplib.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>

#include "MapLayers.hpp"
#include "MapRoutes.hpp"
#include "MapTiles.hpp"
#include "PageFiles.hpp"
#include "ToolError.hpp"

namespace wavetile::cli {

namespace {

// Threads that answer requests: a connection holds one while it is kept
// alive, so there are several per core (and at least enough for a few
// browsers' six connections each), bounded. How many draw map tiles at a
// time is bounded apart (MapRoutes), by the cores.
std::size_t RequestThreads() {
    return std::clamp<std::size_t>(4 * std::max(1U, std::thread::hardware_concurrency()), 32, 128);
}
std::size_t DrawingThreads() {
    return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, MapRoutes::kMaxDrawing);
}

std::string UrlHost(const std::string& bind) { return bind.find(':') != std::string::npos ? "[" + bind + "]" : bind; }

}  // namespace

int Serve(const ServeOptions& o) {
    // SIGINT and SIGTERM wait for the main thread's sigwait below; every
    // thread started from here on inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);  // a client gone mid-answer is a failed write, not the end of the server

    StaticFiles leaflet = LoadLeaflet(o.leafletDir.empty() ? DefaultLeafletDir() : o.leafletDir);
    MapCatalog catalog(o.stores, o.sourceDirs);
    MapRoutes map(catalog, std::move(leaflet), o.bind, static_cast<std::size_t>(o.cacheMegabytes) << 20,
                  DrawingThreads());
    (void)EmptyTile();  // made once, before the threads

    httplib::Server server;
    // SO_REUSEADDR only: a port left in TIME_WAIT can be taken again, but a
    // port another server listens on is refused (cpp-httplib's default,
    // SO_REUSEPORT, would let two servers share its requests).
    server.set_socket_options([](int socket) {
        const int yes = 1;
        setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });
    server.new_task_queue = [] { return new httplib::ThreadPool(RequestThreads()); };
    server.set_payload_max_length(4096);
    server.set_read_timeout(5);
    server.set_write_timeout(5);
    // A connection kept alive holds a thread: let it go after a second of
    // nothing and after a hundred requests, so that idle clients do not keep
    // busy ones waiting.
    server.set_keep_alive_timeout(1);
    server.set_keep_alive_max_count(100);
    // Each range of a request is cut from the answer and sent in one
    // multipart body, as often as ranges overlap: a request of a few kB could
    // ask for the answer thousands of times over. One range is served; for
    // more, the whole answer once.
    server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
        if (req.ranges.size() > 1) const_cast<httplib::Request&>(req).ranges.clear();  // the server's own request
        return httplib::Server::HandlerResponse::Unhandled;
    });
    server.Get(".*", [&map](const httplib::Request& req, httplib::Response& res) { map.Handle(req, res); });
    server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        MapRoutes::Fail(res, 500, "internal error");
    });
    if (o.verbose) {
        server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
            std::string path = req.path.substr(0, 200);  // as a request wrote it: no control characters on the terminal
            for (char& c : path) {
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
            }
            std::fprintf(stderr, "wavetile serve: %s %s %d\n", req.method.c_str(), path.c_str(), res.status);
        });
    }
    int port = o.port;
    errno = 0;
    const bool bound = port == 0 ? (port = server.bind_to_any_port(o.bind)) > 0 : server.bind_to_port(o.bind, port);
    if (!bound) {
        throw ToolError(
            UrlHost(o.bind) + ":" + std::to_string(o.port),
            std::string("cannot listen there (") + (errno ? std::strerror(errno) : "address refused") + ")");
    }
    map.SetPort(port);
    std::size_t layers = 0;
    for (const MapStore& s : catalog.stores()) layers += s.layers->size();
    if (!o.quiet) {
        std::printf("wavetile serve: http://%s:%d/ shows %zu layer%s of %zu store%s (Ctrl-C stops)\n",
                    UrlHost(o.bind).c_str(), port, layers, layers == 1 ? "" : "s", catalog.stores().size(),
                    catalog.stores().size() == 1 ? "" : "s");
        std::fflush(stdout);
    }

    std::atomic<bool> stopping{false}, failed{false};
    std::thread listener([&] {
        if (!server.listen_after_bind() && !stopping.load()) failed.store(true);
        if (!stopping.load()) kill(getpid(), SIGTERM);  // wakes the sigwait below
    });
    int signal = 0;
    sigwait(&stopSignals, &signal);
    stopping.store(true);
    server.stop();
    listener.join();
    if (failed.load()) throw ToolError(UrlHost(o.bind) + ":" + std::to_string(port), "the server stopped listening");
    return kExitOk;
}

}  // namespace wavetile::cli
